// Helpers that pair through the relay, each a real remote runtime over its own approvals
// database, vault and identity key, with scripted owner confirmations and agent dialogs; their
// relay jobs go through a real relay control queue answered by the scripted relay client, on one
// I/O thread (the queue's waits race a channel against a timer).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-records/relay.hpp"
#include "ct-remote/state/pairing_state.hpp"
#include "issuing_peers.hpp"
#include "relay_fixture.hpp"

namespace ct::remote::testing {

inline constexpr const char* kPairAuthenticated = R"({"kind":"authenticated","value":{"account_id":"acct-1"}})";

inline std::string pair_started_answer(const std::string& pairing_id) {
    return R"({"kind":"pair_started","value":{"pairing_id":")" + pairing_id + R"(","note":"dropped"}})";
}
inline std::string relay_failure(const std::string& code) {
    return R"({"kind":"failure","value":")" + code + R"("})";
}
inline std::string accepted_envelopes(std::size_t count) {
    return R"({"kind":"accepted","value":{"accepted":)" + std::to_string(count) + "}}";
}

struct PairingPeerOptions {
    bool strong_key = true;   // the record holds `ak_s`
    bool strong_cap = true;   // and the capability `approve_strong`
    bool signer = true;       // the runtime holds a strong signer
    bool foreign_signer = false;  // whose key is not the record's `ak_s`
};

// `peer` as a helper of account "acct-1" that executes, with the strong key `options` ask for.
inline void make_pairing_peer(IssuingPeer& peer, std::string id, PairingPeerOptions options = {},
                              std::int64_t now = kIssueNow) {
    peer.id = id;
    peer.record = peer.identity->record(id);
    peer.record.label = "Box " + id;
    peer.record.caps.push_back(ct::records::DeviceCapability::parse("execute"));
    if (options.strong_key) {
        peer.record.ak_s = peer.strong->record_key();
        if (options.strong_cap)
            peer.record.caps.push_back(ct::records::DeviceCapability::parse("approve_strong"));
    }
    std::shared_ptr<RemoteSigner> signer;
    if (options.signer)
        signer = options.foreign_signer ? std::make_shared<ct::test::KeySigner>() : peer.strong;
    peer.rt = ct::test::make_real_test_runtime(now, ct::records::to_value(peer.record), 900, peer.identity, nullptr,
                                               std::move(signer));
}

// A copy of the pending pairing's parts that tests read (none when nothing is pending).
struct PendingView {
    std::string token_b64;
    std::optional<std::string> sas;
    std::optional<std::string> candidate;
    std::optional<std::string> pairing_id;
    bool joining = false;
    std::optional<std::string> link_url;
    std::int64_t expires_at = 0;
    bool recorded = false;
    bool terminal_confirmed = false;
    bool peer_confirmed = false;
    bool exclude_global = false;
};

inline std::optional<PendingView> pending_view(IssuingPeer& peer) {
    auto state = peer.runtime().lock_remote_state();
    if (!state)
        throw std::runtime_error("the state lock failed");
    const auto& pending = state->maps().pairing.pending;
    if (!pending)
        return std::nullopt;
    PendingView view;
    view.token_b64 = ct::base::base64url_encode(pending->token.span());
    view.sas = pending->sas;
    if (pending->candidate)
        view.candidate = pending->candidate->device_id;
    if (pending->relay) {
        view.pairing_id = pending->relay->pairing_id;
        view.joining = pending->relay->joining;
        if (pending->relay->link)
            view.link_url = pending->relay->link->url_text();
    }
    view.expires_at = pending->expires_at;
    view.recorded = pending->recorded_confirmation.has_value();
    view.terminal_confirmed = pending->terminal_confirmed;
    view.peer_confirmed = pending->peer_confirmed;
    view.exclude_global = pending->exclude_global;
    return view;
}

inline std::vector<std::string> chain_reasons(IssuingPeer& peer, std::string_view op) {
    std::vector<std::string> out;
    for (const Json& entry : ct::test::real_audit_entries(peer.runtime(), op))
        out.emplace_back(ct::base::json::text_member(entry, "reason").value_or("(none)"));
    return out;
}

// A pairing's relay task then stays out of the relay's way: the client reports the relay connected.
inline void report_relay_connected(IssuingPeer& peer) {
    peer.with_db([](store::RemoteStore&, StateGuard& state) { state.maps().relay_connected = true; });
}

// Whether `secret` appears in any entry of `peer`'s remote audit chain or in any of `values`.
inline bool anywhere(IssuingPeer& peer, std::string_view secret, const std::vector<Json>& values = {}) {
    std::vector<Json> all = ct::test::real_audit_entries(peer.runtime());
    all.insert(all.end(), values.begin(), values.end());
    for (const Json& value : all)
        if (ct::base::json::to_std(ct::base::json::write_compact(value)).find(secret) != std::string::npos)
            return true;
    return false;
}

class RelayPairingTest : public ::testing::Test, public ct::test::RelayRoad {
  protected:
    void SetUp() override {
        start_road(1);
        relay.answer(ct::records::RelayControlOp::authenticate, {kPairAuthenticated});
    }
    void TearDown() override {
        // A pairing's relay task ends at its next pass once the runtime is gone.
        for (IssuingPeer* peer : {&a, &b})
            if (peer->rt)
                peer->rt->runtime.reset();
        stop_road();
    }

    RelayLink link(std::string_view url = "http://127.0.0.1:8787/") { return validate_relay_url(url, queue).value(); }

    std::vector<ct::records::RelayControlJob> jobs_of(ct::records::RelayControlOp op) const {
        std::vector<ct::records::RelayControlJob> out;
        for (ct::records::RelayControlJob& job : relay.jobs())
            if (job.command.op() == op)
                out.push_back(std::move(job));
        return out;
    }

  public:
    IssuingPeer a;
    IssuingPeer b;
};

}  // namespace ct::remote::testing
