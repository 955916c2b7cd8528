// Two devices of one account, each with its own real approvals database and identity key: A,
// the engine's runtime of EngineTest ("dev-own", which asks), and B ("dev-b", which decides,
// holding signers for its quick and strong approval keys). Requests reach B's inbound table
// either sealed from A's outbox or put there as written by the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-records/approval_decision.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-remote/relay/inbound_decide.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "engine_fixture.hpp"
#include "envelope_fixtures.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote::store::testing {

inline constexpr const char* kDecideId = "01J00DEC1DE000000000000001";

// A request from A as B holds it, `exp` a minute ahead of the engine's start.
inline Json inbound_request_value(const std::string& id = kDecideId) {
    Json value = json_of(
        R"({"kind":"use","digest":")" + std::string(64, 'a') +
        R"(","nonce":"n0nce","exp":1718000060,)"
        R"("requester":{"device_id":"dev-own","label":"Desk","os":"linux","protection":{"kind":"tpm2"}},)"
        R"("agent":{"runtime":"codex","cwd":"/w","user":"1000","pid":42},)"
        R"("credential":{"ref":"gh/main","kind":"static","display":"GitHub","proxy_only":true},)"
        R"("operation":{"summary":"GET /user","method":"GET","host":"api.github.com","path":"/user",)"
        R"("query_keys":[],"body_bytes":0},)"
        R"("purpose":"look","tier":"T1","min_level":"quick",)"
        R"("scope_options":["per_use","per_credential","per_session","remember:1h","remember:8h",)"
        R"("standing:credential"],)"
        R"("requested_scope":"per_use","merged_count":1,"delivery":{"mode":"banner","escalate_after_s":30}})");
    value["approval_id"] = id;
    return value;
}

inline ct::records::DecideIntent decide_intent(std::string id = kDecideId,
                                               std::optional<std::string> option = std::string("per_use")) {
    ct::records::DecideIntent intent;
    intent.approval_id = std::move(id);
    intent.decision = ct::records::Decision::allow;
    intent.scope_option = std::move(option);
    return intent;
}

class TwoDevices : public EngineTest {
  protected:
    // B with both approval keys, or only the strong one (`quick` false: no capability, no key
    // and no signer at quick); `quick_signer` false: the quick key announced but not at hand.
    void build_b(bool quick = true, bool quick_signer = true) {
        ct::records::DeviceRecord record = b_identity->record("dev-b");
        record.caps.clear();
        if (quick) {
            record.caps.emplace_back(ct::records::DeviceCapabilityName::approve_quick);
            record.ak_q = b_quick->record_key();
        }
        record.caps.emplace_back(ct::records::DeviceCapabilityName::approve_strong);
        record.ak_s = b_strong->record_key();
        b_record = record;
        b = ct::test::make_real_test_runtime(kEngineStart, ct::records::to_value(record), 900, b_identity,
                                             quick && quick_signer ? b_quick : nullptr, b_strong);
        auto state = b->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        auto db = sqlite_store_of(state->store());
        ASSERT_TRUE(db.ok());
        ASSERT_EQ(code_of(insert_device((*db)->db(), a_record(), kAccount, 1)), "ok");
    }

    // A as B holds it: its identity key is the one A's runtime seals with.
    static ct::records::DeviceRecord a_record() {
        Json device = engine_own_device();
        device["dk_pub"] = ct::platform::public_jwk_value(software_key_of(0x31)->public_jwk().value());
        device["caps"] = Json::array({"execute"});
        return ct::records::from_value<ct::records::DeviceRecord>(device).value();
    }

    // B as A holds it, so that A's requests go to B and B's decisions are taken.
    void introduce_b_to_a() { ASSERT_EQ(code_of(insert_device(store(), b_record, kAccount, 1)), "ok"); }

    // Both clocks together.
    void advance(std::int64_t seconds) {
        clock->now += seconds;
        b->clock->now += seconds;
    }

    void hold_in_b(const Json& request) {
        auto state = b->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        auto record = ct::records::from_value<ct::records::ApprovalRequest>(request);
        ASSERT_TRUE(record.ok()) << code_of(record);
        state->maps().inbound_requests.insert_or_assign(record->approval_id, *record);
    }
    bool b_holds(const std::string& id) {
        auto state = b->runtime->lock_remote_state();
        return state && state->maps().inbound_requests.contains(id);
    }

    std::string decide(ct::records::DecideIntent intent, bool from_dialog = false) {
        return code_of(ct::test::run_task(decide_approval(b->runtime, std::move(intent), from_dialog)));
    }

    std::int64_t b_number(std::string_view sql, const std::vector<SqlValue>& params = {}) {
        auto state = b->runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        auto db = sqlite_store_of(state->store());
        EXPECT_TRUE(db.ok());
        const auto number = query_integer((*db)->db(), sql, params);
        return number ? *number : -1;
    }
    std::vector<std::string> b_texts(std::string_view sql, const std::vector<SqlValue>& params = {}) {
        auto state = b->runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        auto db = sqlite_store_of(state->store());
        EXPECT_TRUE(db.ok());
        auto rows = query_texts((*db)->db(), sql, params);
        return rows ? std::move(*rows) : std::vector<std::string>{};
    }
    // What B recorded and sent, as counts: issued rows, history rows, outbox rows, audit entries.
    struct Written {
        std::int64_t issued = 0;
        std::int64_t history = 0;
        std::int64_t outbox = 0;
        std::int64_t audit = 0;
        bool operator==(const Written&) const = default;
    };
    Written b_written() {
        return Written{b_number("SELECT COUNT(*) FROM issued_approvals"),
                       b_number("SELECT COUNT(*) FROM approval_history"),
                       b_number("SELECT COUNT(*) FROM remote_outbox"), b_number("SELECT COUNT(*) FROM remote_audit")};
    }

    // The envelopes of `type` in an outbox's rows, oldest first.
    static std::vector<ct::records::Envelope> envelopes_of(const std::vector<std::string>& rows,
                                                           std::string_view type) {
        std::vector<ct::records::Envelope> out;
        for (const std::string& row : rows) {
            auto envelope = ct::records::from_value<ct::records::Envelope>(json_of(row));
            EXPECT_TRUE(envelope.ok()) << row;
            if (envelope && envelope->type.text() == type)
                out.push_back(std::move(*envelope));
        }
        return out;
    }
    std::vector<ct::records::Envelope> a_outbox(std::string_view type) {
        return envelopes_of(texts("SELECT envelope_json FROM remote_outbox ORDER BY seq"), type);
    }
    std::vector<ct::records::Envelope> b_outbox(std::string_view type) {
        return envelopes_of(b_texts("SELECT envelope_json FROM remote_outbox ORDER BY seq"), type);
    }

    std::shared_ptr<ct::test::TestIdentityKey> b_identity = std::make_shared<ct::test::TestIdentityKey>();
    std::shared_ptr<ct::test::KeySigner> b_quick = std::make_shared<ct::test::KeySigner>();
    std::shared_ptr<ct::test::KeySigner> b_strong = std::make_shared<ct::test::KeySigner>();
    ct::records::DeviceRecord b_record;
    std::unique_ptr<ct::test::RealTestRuntime> b;
};

}  // namespace ct::remote::store::testing
