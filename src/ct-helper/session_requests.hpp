// One request of a ready local session: the operation resolved, its purpose and the
// session's grant checked, the dispatch, the request audit and the reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-core/session_grants.hpp"
#include "ct-ipc/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::helper {

class SessionWriter;

struct SessionRequestInputs {
    const vault::Vault& vault;
    const ipc::ClientContext& context;
    core::SessionGrants& grants;
    SessionWriter& writer;
};

// The answer to one request; the reply has been written when it completes.
boost::asio::awaitable<ipc::Response> answer_session_request(const ipc::Request& request,
                                                             const SessionRequestInputs& in);

}  // namespace ct::helper
