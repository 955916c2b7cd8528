#include "ct-relay-client/link/spool_drain.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ct-relay-client/link/grouping.hpp"
#include "ct-relay-client/link/relay_http.hpp"
#include "ct-relay-client/records/envelope_views.hpp"
#include "ct-relay-client/records/link_bodies.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::async::ShutdownObserver;
using ct::records::OutboundStage;

namespace {

bool drain_shut_down(const ShutdownObserver& shutdown) { return shutdown.is_set() || shutdown.is_closed(); }

// One upload of a run by its class: the relay must take all of it.
asio::awaitable<RelayStatus> upload_run(const LinkContext& context, const DrainSession& session,
                                        const EnvelopeGroup& group, const std::vector<std::string>& run) {
    const auto& base = context.api->base_url;
    RelayResult<std::string> url = std::string();
    std::string body;
    const bool single = group.first.kind == EnvelopeClass::decision || group.first.kind == EnvelopeClass::cancel;
    switch (group.first.kind) {
        case EnvelopeClass::other:
            url = relay_path_url(base, "v1/messages");
            body = envelopes_body(run);
            break;
        case EnvelopeClass::approval:
            url = relay_path_url(base, "v1/approvals");
            body = approval_envelopes_body(group.first.id, group.first.exp, run);
            break;
        case EnvelopeClass::decision:
        case EnvelopeClass::cancel:
            url = approval_path_url(base, group.first.id,
                                    group.first.kind == EnvelopeClass::decision ? "reply" : "cancel");
            body = link_envelope_body(run.front());
            break;
    }
    if (!url.ok())
        co_return std::move(url).error();
    RelayJsonRequest request{"POST", std::move(*url), session.session_token, std::move(body), kLinkBodyLimit};
    auto answer = co_await relay_json_request(*context.api, std::move(request), *context.clock);
    if (!answer.ok())
        co_return std::move(answer).error();
    if (single) {
        auto ok = read_link_ok(*answer);
        if (!ok.ok())
            co_return std::move(ok).error();
        co_return accept_link_ok(*ok);
    }
    auto accepted = read_accepted(*answer);
    if (!accepted.ok())
        co_return std::move(accepted).error();
    co_return accept_accepted(*accepted, run.size());
}

std::string_view class_name(EnvelopeClass kind) {
    switch (kind) {
        case EnvelopeClass::approval: return "approval";
        case EnvelopeClass::decision: return "decision";
        case EnvelopeClass::cancel: return "cancel";
        case EnvelopeClass::other: break;
    }
    return "other";
}

// What a failed upload means for the front run. The relay's own refusal of the request, which
// no later session changes, must not hold every later entry of this device behind it; anything
// else (the link, the session's token, a relay asking for time or failing itself) is tried
// again by a later session.
enum class UploadRefusal { retry, done, dropped };

UploadRefusal upload_refusal(const RelayClientError& error, EnvelopeClass kind) {
    if (error != RelayClientErrorCode::relay_http)
        return UploadRefusal::retry;
    const std::uint16_t status = error.http_status();
    if (status < 400 || status > 499 || status == 401 || status == 408 || status == 429)
        return UploadRefusal::retry;
    // A decision or cancel of an approval the relay no longer holds, or has settled already:
    // there is nothing left for it to carry.
    if ((kind == EnvelopeClass::decision || kind == EnvelopeClass::cancel) && (status == 404 || status == 409))
        return UploadRefusal::done;
    return UploadRefusal::dropped;
}

}  // namespace

asio::awaitable<RelayStatus> spool_drain(const LinkContext& context, DrainSession session, ShutdownObserver shutdown) {
    while (!session.initial_pull_done.is_set()) {
        if (drain_shut_down(shutdown))
            co_return RelayStatus{};
        if (session.initial_pull_done.is_closed())
            co_return RelayClientErrorCode::relay_unreachable;
        co_await (ct::async::shutdown_wait(session.initial_pull_done) || ct::async::shutdown_wait(shutdown));
    }
    SpoolQueue& queue = *context.queue;
    for (;;) {
        // The wake-up keeps one notice given while nobody waits, so one given while this pass
        // runs is not lost: there is nothing to arm.
        if (drain_shut_down(shutdown))
            co_return RelayStatus{};
        auto front = co_await queue.peek_front();
        if (!front.ok())
            co_return std::move(front).error();
        if (!front->has_value()) {
            auto woken = co_await (queue.wakeup().wait() || ct::async::shutdown_wait(shutdown));
            if (woken.index() == 1)
                co_return RelayStatus{};
            continue;
        }
        const SpoolEntry& entry = **front;
        auto found = group(entry.envelopes);
        if (!found.ok())
            co_return std::move(found).error();
        std::vector<std::string> run(entry.envelopes.begin(),
                                     entry.envelopes.begin() + static_cast<std::ptrdiff_t>(found->count));

        // The helper's count is checked by the call: never above the run. (The params are a
        // named value: g++ 12 destroys a temporary inside a co_await expression twice.)
        const RelayOutboundAckParams inspect{run, OutboundStage::inspect};
        auto stale = co_await context.helper.outbound_ack(inspect);
        if (!stale.ok())
            co_return std::move(stale).error();
        if (*stale > 0) {
            auto dropped = co_await queue.remove_front(entry.seq, static_cast<std::size_t>(*stale));
            if (!dropped.ok())
                co_return std::move(dropped).error();
            continue;
        }

        auto uploaded = co_await upload_run(context, session, *found, run);
        if (!uploaded.ok()) {
            const UploadRefusal refusal = upload_refusal(uploaded.error(), found->first.kind);
            if (refusal == UploadRefusal::retry)
                co_return std::move(uploaded).error();
            // Taken off without telling the helper `accepted`: the relay did not take it.
            auto removed = co_await queue.remove_front(entry.seq, run.size());
            if (!removed.ok())
                co_return std::move(removed).error();
            const bool done = refusal == UploadRefusal::done;
            report_event(context.events.get(), done ? kEventSpoolRunDone : kEventSpoolRunDropped,
                         std::string(done ? kSpoolRunDoneText : kSpoolRunDroppedText) + " " +
                             code_text(uploaded.error()) + " seq=" + std::to_string(entry.seq) +
                             " class=" + std::string(class_name(found->first.kind)) +
                             " count=" + std::to_string(run.size()));
            continue;
        }
        // Nonzero for `accepted` is the call's own helper_protocol_error.
        const RelayOutboundAckParams taken{run, OutboundStage::accepted};
        auto accepted = co_await context.helper.outbound_ack(taken);
        if (!accepted.ok())
            co_return std::move(accepted).error();
        auto removed = co_await queue.remove_front(entry.seq, run.size());
        if (!removed.ok())
            co_return std::move(removed).error();
    }
}

}  // namespace ct::relay_client
