// The three helpers of issuing_peers.hpp as the owner's operations meet them: requests from
// the owner's command line (or agent) through the request entry and the dispatcher into
// "dev-a", the owner's confirmations scripted on "dev-a", and a directive wait whose sleeps
// carry the envelopes between the helpers and pass time on a hand-driven monotonic clock only
// when nothing came back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ct-base/sleeper.hpp"
#include "ct-remote/directives/issuing.hpp"
#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "ct-remote/ops/request_entry.hpp"
#include "issuing_peers.hpp"

namespace ct::remote::testing {

inline RemotePeer owner_cli() { return RemotePeer{kCallerRuntimeBudgetSeconds, 0, 0, RemoteCaller::cli}; }
inline RemotePeer owner_agent(std::uint32_t pid = 4242) {
    return RemotePeer{kCallerRuntimeBudgetSeconds, 0, pid, RemoteCaller::agent};
}

// Each sleep first runs `carry`; only when it brought nothing back does the whole duration
// pass on the monotonic clock.
class CarryingSleeper final : public ct::base::Sleeper {
  public:
    CarryingSleeper(std::function<bool()> carry, std::shared_ptr<std::chrono::steady_clock::time_point> now)
        : carry_(std::move(carry)), now_(std::move(now)) {}
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override {
        if (carry_ && carry_())
            co_return true;
        *now_ += duration;
        co_return true;
    }

  private:
    std::function<bool()> carry_;
    std::shared_ptr<std::chrono::steady_clock::time_point> now_;
};

class OwnerOpsPeersTest : public IssuingPeersTest {
  protected:
    std::shared_ptr<std::chrono::steady_clock::time_point> mono =
        std::make_shared<std::chrono::steady_clock::time_point>();

    ct::test::ScriptedProduction& owner() { return *a.rt->production; }
    std::shared_ptr<RemoteRuntime> runtime_a() { return a.rt->runtime; }

    RemoteAnswer call(ct::records::RemoteOp op, Json params, RemotePeer peer = owner_cli()) {
        RemoteRequest request;
        request.op = op;
        request.params = JsonBox(std::move(params));
        request.extra = JsonBox(Json::object());
        return ct::test::run_task(enter_remote_request(std::move(request), a.rt->runtime, peer, dispatch_remote_op));
    }

    // Takes every envelope out of `from`'s outbox, in order.
    static std::vector<ct::records::Envelope> take_outbox(IssuingPeer& from) {
        std::vector<ct::records::Envelope> out = from.outbox();
        from.exec("DELETE FROM remote_outbox");
        return out;
    }
    IssuingPeer* peer_named(const std::string& id) {
        for (IssuingPeer* peer : {&a, &b, &c})
            if (peer->id == id)
                return peer;
        return nullptr;
    }
    // "dev-a"'s envelopes handed to their recipients, then every answer for "dev-a" handed
    // back; true when one came back.
    bool carry_round() {
        for (const ct::records::Envelope& envelope : take_outbox(a))
            if (IssuingPeer* to = peer_named(envelope.to))
                carried_codes.push_back(ct::test::code_of(handle_inbound_envelope(to->runtime(), envelope)));
        bool back = false;
        for (IssuingPeer* from : {&b, &c})
            for (const ct::records::Envelope& envelope : take_outbox(*from))
                if (envelope.to == a.id) {
                    carried_codes.push_back(ct::test::code_of(handle_inbound_envelope(a.runtime(), envelope)));
                    back = true;
                }
        return back;
    }
    // The wait of a directive: carrying the envelopes, or (no peer ever answering) passing
    // its time at once.
    DirectiveWaitClock wait_clock(bool carrying) {
        DirectiveWaitClock wait;
        wait.now = [now = mono] { return *now; };
        wait.sleeper = std::make_shared<CarryingSleeper>(
            carrying ? std::function<bool()>([this] { return carry_round(); }) : std::function<bool()>(), mono);
        return wait;
    }
    // A helper that runs directives must have its mode set.
    static void set_mode(IssuingPeer& peer, std::string_view mode = "per_use") {
        peer.exec("INSERT OR REPLACE INTO settings(key,value_json,set_by,set_at) VALUES('mode','\"" + std::string(mode) +
                  "\"','test',1)");
    }

    std::vector<std::string> carried_codes;
};

}  // namespace ct::remote::testing
