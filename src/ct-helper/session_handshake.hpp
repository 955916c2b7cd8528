// The `auth` handshake of a local session: the client context from the first line, the
// purpose and protection checks, the session's grant mode, the unlock of the session's own
// vault through the owner's agent under the unlock gate, and the ready reply.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"
#include "ct-core/session_grants.hpp"
#include "ct-ipc/grant_mode.hpp"
#include "ct-ipc/records.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::helper {

class SessionWriter;

// The texts a session may unlock under: the vault's protection providers.
bool is_unlockable_provider(std::string_view provider);

// The reason shown to the owner for the unlock, in the current language.
std::string unlock_purpose_label(ipc::GrantMode mode);

// Control characters (U+0000–U+001F, U+007F) removed, then at most `limit` characters kept.
std::string clean_context_text(std::string_view text, std::size_t limit);

enum class HandshakeOutcome { ready, refused };

struct HandshakeInputs {
    std::shared_ptr<vault::Vault> vault;
    // Blocks the calling thread, so it runs on a thread of its own.
    std::shared_ptr<vault::HardwareKeyOps> key;
    ipc::ClientContext& context;
    core::SessionGrants& grants;
    SessionWriter& writer;
};

// `first_line`: the session's first line as read by the strict JSON reader. `in` must outlive
// the handshake (the compiler in use may destroy by-value coroutine arguments made in the
// co_await expression twice). Refused: audited and answered "ready": false. An error: a
// protocol error, nothing written.
boost::asio::awaitable<ct::base::Result<HandshakeOutcome>> handshake_session(
    const ct::base::Result<ct::base::json::Document>& first_line, const HandshakeInputs& in);

// The same, reading `line` first.
boost::asio::awaitable<ct::base::Result<HandshakeOutcome>> handshake_session(std::string_view line,
                                                                                  const HandshakeInputs& in);

}  // namespace ct::helper
