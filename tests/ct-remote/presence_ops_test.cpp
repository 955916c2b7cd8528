// The agent's presence reports and an MCP caller's time-out report on a real runtime over a
// real approvals database: the clock window and staleness by `sent_at`, the sealed copies for
// the other trusted devices opened with their own keys, the audit chain, the kept presence,
// and the agent's wake-up when the owner comes back.
#include "ct-remote/relay/presence_update.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-records/remote_params.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/ops/client_timeout.hpp"
#include "ct-remote/ops/dispatch.hpp"
#include "engine_fixture.hpp"
#include "envelope_fixtures.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::Envelope;

// Takes any state and device unchecked, so it can also build reports that must be refused. `since`
// and `sent_at` are separate: the first belongs to the state, the second to this one report.
Json report(std::string_view state, std::int64_t sent_at, std::int64_t since, std::string_view device = kOwnDevice) {
    Json hint = Json::object();
    hint["device_id"] = ct::base::json::text(device);
    hint["state"] = ct::base::json::text(state);
    hint["since"] = since;
    hint["sent_at"] = sent_at;
    return hint;
}

// Tests send reports through `send` and then look at what a report can change: the presence kept
// in memory, the audit chain, the outbox of sealed envelopes and the calls to the agent.
class PresenceOps : public EngineTest {
  protected:
    // Reduces an answer to "ok" or its code, and checks on the way that a success carries an empty
    // object.
    std::string send(const Json& params) {
        const RemoteAnswer answer = ct::test::run_task(presence_update(runtime, params));
        if (answer.ok) {
            EXPECT_EQ(answer.result, Json::object());
        }
        return answer.ok ? "ok" : answer.code;
    }
    // Returns a copy, so the lock is given back before the next report needs it.
    std::optional<StoredPresence> kept() {
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        return state ? state->maps().local_presence : std::nullopt;
    }
    // A device of the account with a key of its own, its record in the devices table.
    void add_peer(const std::string& id) {
        // The private key stays in `peers`, because a test needs it later to open what was sealed
        // for this device.
        auto& key = peers[id];
        key = std::make_unique<ct::test::TestIdentityKey>();
        EXPECT_EQ(code_of(insert_device(store(), key->record(id), kAccount, 1)), "ok");
    }
    // The record of the sending side, with the public key taken from the runtime's own identity
    // key. It serves as a row in the devices table and as the sender when an envelope is opened.
    ct::records::DeviceRecord own_record() {
        ct::records::DeviceRecord own;
        own.device_id = std::string(kOwnDevice);
        own.label = "Desk";
        own.os = ct::records::DeviceOs::parse("linux");
        own.dk_pub = ct::records::from_value<ct::records::PublicJwk>(
                         ct::platform::public_jwk_value(runtime->identity_key()->public_jwk().value()))
                         .value();
        return own;
    }
    // Read in queue order, so tests may rely on the index of an envelope.
    std::vector<Envelope> outbox() {
        std::vector<Envelope> out;
        for (const std::string& text : texts("SELECT envelope_json FROM remote_outbox ORDER BY seq"))
            out.push_back(ct::records::parse_json_record<Envelope>(text).value());
        return out;
    }
    // The kinds of the calls made to the agent, in order; each must have had an empty payload.
    std::vector<std::string> wakes() {
        std::vector<std::string> out;
        for (const auto& [kind, payload] : production->dialogs) {
            EXPECT_EQ(payload, Json::object());
            out.push_back(kind);
        }
        return out;
    }

    // Key pairs by device id, filled by `add_peer`.
    std::map<std::string, std::unique_ptr<ct::test::TestIdentityKey>> peers;
};

TEST_F(PresenceOps, TheClockWindowAndStalenessGoBySentAt) {
    const std::int64_t now = kEngineStart;
    const std::int64_t hour_ago = now - 3600;
    // The window around the clock is 120 seconds back and 60 ahead, both ends included: `now -
    // 120` and `now + 60` pass, while `now - 121` and `now + 61` do not. The device id must match
    // exactly, letter case included. An unknown state or a missing `sent_at` is a malformed
    // report, hence `invalid_json`.
    struct Case {
        Json params;
        const char* code;
    } cases[] = {
        {report("present", now + 61, hour_ago), "invalid_presence_hint"},
        {report("present", now - 121, hour_ago), "invalid_presence_hint"},
        {report("present", now, hour_ago, "dev-other"), "invalid_presence_hint"},
        {report("present", now, hour_ago, "DEV-OWN"), "invalid_presence_hint"},
        {report("asleep", now, hour_ago), "invalid_json"},
        {Json{{"device_id", std::string(kOwnDevice)}, {"state", "idle"}, {"since", 1}}, "invalid_json"},
        {report("present", now - 120, hour_ago), "ok"},
        {report("present", now - 120, hour_ago), "stale_presence_hint"},
        // The agent's repeat of an unchanged state: the same `since`, an hour old, a later `sent_at`.
        {report("present", now, hour_ago), "ok"},
        {report("present", now + 60, hour_ago), "ok"},
        {report("present", now + 60, now), "stale_presence_hint"},
        {report("present", -9007199254740991, hour_ago), "invalid_presence_hint"},
        {report("present", 9007199254740991, hour_ago), "invalid_presence_hint"},
    };
    // The order of the cases matters, since each accepted report raises the mark for the next.
    // After `now - 120` is accepted, the same `sent_at` again is stale; then `now` and `now + 60`
    // pass. A second `now + 60` is stale even with a newer `since`, because only `sent_at` is
    // compared.
    for (const Case& c : cases) {
        const auto before = kept();
        const auto ops_before = chain_ops();
        EXPECT_EQ(send(c.params), c.code) << c.params;
        if (std::string_view(c.code) != "ok") {
            // A refusal changes no cache and records nothing.
            EXPECT_EQ(kept().has_value(), before.has_value());
            if (before) {
                EXPECT_EQ(kept()->hint.sent_at, before->hint.sent_at);
            }
            EXPECT_EQ(chain_ops(), ops_before) << c.params;
        }
    }
    ASSERT_TRUE(kept());
    EXPECT_EQ(kept()->hint.sent_at, now + 60);
    EXPECT_EQ(kept()->hint.since, hour_ago);  // carried as sent
    // The receiving clock's time, although the report itself is dated 60 seconds later.
    EXPECT_EQ(kept()->received_at, now);
    // One entry for each of the three accepted reports.
    EXPECT_EQ(chain_ops(), (std::vector<std::string>{"presence_updated", "presence_updated", "presence_updated"}));
    EXPECT_EQ(last_entry("presence_updated")->value("state", Json()), "present");
}

TEST_F(PresenceOps, EveryOtherTrustedDeviceGetsTheHintSealedForItsOwnKey) {
    add_peer("dev-a");
    add_peer("dev-z");
    // This device is in the table as well, so the two envelopes expected for three rows show that
    // the sender leaves itself out.
    EXPECT_EQ(code_of(insert_device(store(), own_record(), kAccount, 1)), "ok");
    Json hint = report("idle", kEngineStart - 5, kEngineStart - 400);
    // Added beside the members `report` sets, to check below that it survives the typed reading
    // and the sealing.
    hint["idle_s"] = 400;  // carried with the hint
    const int before = woken;
    EXPECT_EQ(send(hint), "ok");
    // Asks only that a wake-up happened, not how many.
    EXPECT_GT(woken, before);

    const std::vector<Envelope> queued = outbox();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].to, "dev-a");
    EXPECT_EQ(queued[1].to, "dev-z");
    // Both copies share one id: they are the same message, sealed once for each recipient.
    EXPECT_EQ(queued[0].id, queued[1].id);
    // Counted from the engine's clock. Counted from `sent_at`, five seconds earlier, it would be
    // 115.
    EXPECT_EQ(queued[0].exp, kEngineStart + 120);
    EXPECT_EQ(queued[1].exp, kEngineStart + 120);
    for (const Envelope& e : queued) {
        EXPECT_EQ(e.type, ct::records::EnvelopeTypeName::presence_hint);
        // Opens with the recipient's private key and the sender's record, so a copy sealed for the
        // other device would fail here.
        auto opened = open_envelope(e, e.to, *peers.at(e.to), own_record(), kEngineStart);
        ASSERT_TRUE(opened) << ct::test::code_of(opened);
        const auto sent = ct::records::read_params<ct::records::PresenceHint>(hint).value();
        // The plaintext is the canonical form of the typed hint, not the JSON text as it was sent.
        EXPECT_EQ(std::string(opened->view()), ct::records::canonical_json_bytes(sent).value());
        EXPECT_NE(std::string(opened->view()).find(R"("idle_s":400)"), std::string::npos);
    }
}

// Each report is dated one second after the last, since an equal or older `sent_at` would be
// refused as stale.
TEST_F(PresenceOps, TheAgentIsWokenWhenTheOwnerComesBack) {
    production->connected = true;
    EXPECT_EQ(send(report("present", kEngineStart - 10, kEngineStart - 10)), "ok");  // the first report
    EXPECT_EQ(wakes(), std::vector<std::string>{"remote_wake"});
    // A repeat of `present` is no return, and neither is going idle, so the count stays at 1. The
    // next `present` follows `idle` and makes it 2.
    EXPECT_EQ(send(report("present", kEngineStart - 9, kEngineStart - 10)), "ok");
    EXPECT_EQ(send(report("idle", kEngineStart - 8, kEngineStart - 8)), "ok");
    EXPECT_EQ(wakes().size(), 1u);
    EXPECT_EQ(send(report("present", kEngineStart - 7, kEngineStart - 7)), "ok");
    EXPECT_EQ(wakes().size(), 2u);
    EXPECT_EQ(send(report("away", kEngineStart - 6, kEngineStart - 6)), "ok");
    // A failing agent link changes nothing in the answer.
    production->dialog_reply = ct::base::coded_error("remote_ui_unavailable");
    // The call to the agent is still made and counted, which gives 3, but its error does not reach
    // the reporter.
    EXPECT_EQ(send(report("present", kEngineStart - 5, kEngineStart - 5)), "ok");
    EXPECT_EQ(wakes().size(), 3u);
    // Without an agent link nothing is asked.
    production->connected = false;
    EXPECT_EQ(send(report("away", kEngineStart - 4, kEngineStart - 4)), "ok");
    EXPECT_EQ(send(report("present", kEngineStart - 3, kEngineStart - 3)), "ok");
    // The owner did come back from `away`, but with no link the count stays at 3.
    EXPECT_EQ(wakes().size(), 3u);
}

// The parameters claim process 1 while the connection's peer is 4242. The entry must name the
// peer, so a caller cannot report under another process's number.
TEST_F(PresenceOps, AClientTimeoutIsRecordedWithTheCallersOwnIdentifiers) {
    RemotePeer peer;
    peer.kind = RemoteCaller::mcp;
    peer.agent_pid = 4242;
    peer.uid = 0;
    peer.runtime_budget_s = 900;
    RemoteRequest request;
    request.op = ct::records::RemoteOp::client_timeout_observed;
    request.params = JsonBox(Json{{"agent_pid", 1}, {"runtime_budget_s", 9}});
    request.extra = JsonBox(Json::object());
    const RemoteAnswer answer = ct::test::run_task(dispatch_remote_op(std::move(request), runtime, peer));
    ASSERT_TRUE(answer.ok) << answer.code;
    EXPECT_EQ(answer.result, Json::object());
    const auto entry = last_entry("client_timeout_observed");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value("agent_pid", Json()), 4242);
    // A uid of 0 is a real value and must be written as such; a missing member would read as null
    // and fail here.
    EXPECT_EQ(entry->value("uid", Json()), 0);
    // Neither the 9 from the parameters nor the peer's 900 is recorded as given.
    EXPECT_EQ(entry->value("runtime_budget_s", Json()), 50);

    // The trigger makes every insert into the audit table fail. Recording is the point of this
    // operation, so the answer must then be a failure and not a silent success.
    exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON remote_audit BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_FALSE(ct::test::run_task(client_timeout_observed(runtime, peer)).ok);
}

}  // namespace
}  // namespace ct::remote::store::testing
