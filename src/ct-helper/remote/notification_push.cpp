/*
 * Alternates between the approval source and the session's writer, asking for the next
 * notification only once the last write has finished.
 */
#include "ct-helper/remote/notification_push.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ct-helper/socket_io.hpp"
#include "ct-remote/ops/approval_notify.hpp"

namespace ct::helper {

boost::asio::awaitable<void> push_approval_notifications(std::shared_ptr<remote::RemoteRuntime> runtime,
                                                         remote::RemotePeer peer, std::shared_ptr<SessionWriter> writer) {
    // Kept across turns, since the source records here what it has told; a fresh one each turn
    // would lose that.
    remote::NotifiedApprovals notified;
    for (;;) {
        auto next = co_await remote::next_approval_notification(runtime, peer, notified);
        if (!next)
            co_return;
        if (!co_await writer->write_json_line(*next))
            co_return;
    }
}

}  // namespace ct::helper
