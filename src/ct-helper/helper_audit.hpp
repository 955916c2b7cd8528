// The helper's own lines in audit.log (rejected and some accepted peers, refused remote
// requests), each appended through a fresh vault handle over the data folder. A failure to
// write is ignored: it never changes what the helper decides.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "ct-base/json.hpp"

namespace ct::helper {

// Appends the record (the audit log adds `ts` and `pid`).
void audit_helper_event(ct::base::json::Json record);

// {op, reason}.
void audit_peer_event(std::string_view op, std::string_view reason);

// {"ok":false,"op":"ipc_rejected","reason":reason}: a remote request refused, into the
// audit log of `data_dir`. Anybody may cause these, so beyond a few a second the helper
// writes one summary record a second instead (a timer on `executor` writes it).
void audit_ipc_rejected(const boost::asio::any_io_executor& executor, std::string_view reason);
void audit_ipc_rejected(const boost::asio::any_io_executor& executor, std::string_view reason,
                        const std::filesystem::path& data_dir);

}  // namespace ct::helper
