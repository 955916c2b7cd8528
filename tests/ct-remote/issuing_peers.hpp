// Three helpers of one account, each a real remote runtime over its own temporary folder with
// a real approvals database, vault and software keys: "dev-a" can sign at the strong level and
// issues, "dev-b" and "dev-c" execute. Each holds all three as paired device rows; the test
// moves sealed envelopes from one outbox to another's inbound handling, on hand-set clocks.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-records/grant.hpp"
#include "ct-records/record.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"
#include "envelope_fixtures.hpp"
#include "support/key_signer.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote::testing {

using ct::base::json::Json;

inline constexpr std::int64_t kIssueNow = 1'760'000'000;

struct IssuingPeer {
    std::string id;
    std::shared_ptr<ct::test::TestIdentityKey> identity = std::make_shared<ct::test::TestIdentityKey>();
    std::shared_ptr<ct::test::KeySigner> strong = std::make_shared<ct::test::KeySigner>();
    ct::records::DeviceRecord record;
    std::unique_ptr<ct::test::RealTestRuntime> rt;

    RemoteRuntime& runtime() { return *rt->runtime; }
    void set_now(std::int64_t now) { rt->clock->now = now; }

    // Runs `body` with this runtime's approvals database under its state lock.
    template <class Body>
    auto with_db(Body body) {
        auto state = rt->runtime->lock_remote_state();
        if (!state)
            throw std::runtime_error("the state lock failed");
        auto sqlite = store::sqlite_store_of(state->store());
        if (!sqlite)
            throw std::runtime_error("not the approvals database");
        return body((*sqlite)->db(), *state);
    }
    std::vector<std::string> texts(const std::string& sql, std::vector<store::SqlValue> params = {}) {
        return with_db([&](store::RemoteStore& db, StateGuard&) { return store::query_texts(db, sql, params).value(); });
    }
    std::int64_t number(const std::string& sql, std::vector<store::SqlValue> params = {}) {
        return with_db(
            [&](store::RemoteStore& db, StateGuard&) { return store::query_integer(db, sql, params).value(); });
    }
    void exec(const std::string& sql) {
        with_db([&](store::RemoteStore& db, StateGuard&) {
            ASSERT_TRUE(store::execute_sql_params(db, sql, {}).ok()) << sql;
        });
    }
    std::vector<ct::records::Envelope> outbox() {
        std::vector<ct::records::Envelope> out;
        for (const std::string& text : texts("SELECT envelope_json FROM remote_outbox ORDER BY seq"))
            out.push_back(
                ct::records::from_value<ct::records::Envelope>(ct::records::parse_json_strict(text).value()).value());
        return out;
    }
    std::vector<std::string> chain_ops() {
        std::vector<std::string> ops;
        for (const Json& entry : ct::test::real_audit_entries(*rt->runtime))
            ops.emplace_back(ct::base::json::text_member(entry, "op").value_or("?"));
        return ops;
    }
    std::vector<std::string> installed_jtis() { return texts("SELECT jti FROM grants ORDER BY jti"); }
    // What an issue may change here: issued rows, outbox, received grants, the chain.
    std::string ledger() {
        return std::to_string(number("SELECT COUNT(*) FROM issued_grants")) + "/" +
               std::to_string(number("SELECT COUNT(*) FROM issued_grant_objects")) + "/" +
               std::to_string(number("SELECT COUNT(*) FROM remote_outbox")) + "/" +
               std::to_string(number("SELECT COUNT(*) FROM grants")) + "/" + std::to_string(chain_ops().size());
    }
};

class IssuingPeersTest : public ::testing::Test {
  protected:
    IssuingPeersTest() {
        make_peer(a, "dev-a", "Desk A", {"approve_strong", "execute"});
        make_peer(b, "dev-b", "Laptop B", {"execute"});
        make_peer(c, "dev-c", "Box C", {"execute"});
        // Each also holds its own row, as a paired helper does.
        for (IssuingPeer* holder : {&a, &b, &c})
            for (IssuingPeer* other : {&a, &b, &c})
                add_row(*holder, other->record);
    }

    static void make_peer(IssuingPeer& peer, std::string id, std::string label, std::vector<std::string> caps) {
        peer.id = id;
        peer.record = peer.identity->record(id);
        peer.record.label = std::move(label);
        for (const std::string& cap : caps) {
            peer.record.caps.push_back(ct::records::DeviceCapability::parse(cap));
            if (cap == "approve_strong")
                peer.record.ak_s = peer.strong->record_key();
        }
        peer.rt = ct::test::make_real_test_runtime(kIssueNow, ct::records::to_value(peer.record), 900, peer.identity,
                                                   nullptr, peer.strong);
    }
    static void add_row(IssuingPeer& holder, const ct::records::DeviceRecord& record) {
        holder.with_db([&](store::RemoteStore& db, StateGuard&) {
            ASSERT_TRUE(store::insert_device(db, record, "acct-1", 1).ok());
        });
    }

    // A credential grant by "dev-a" for `aud`, one hour from now, tier T1.
    ct::records::Grant grant(std::string jti, std::string aud) const {
        ct::records::Grant g;
        g.jti = std::move(jti);
        g.iss = "dev-a";
        g.iss_kind = ct::records::ApproverKind::parse("device");
        g.aud = std::move(aud);
        g.scope.level = ct::records::GrantScopeLevel::credential;
        g.scope.credential = std::string("github/main");
        g.scope.max_tier = ct::records::Tier::T1;
        g.nbf = kIssueNow - 10;
        g.exp = kIssueNow + 3600;
        g.origin = "settings";
        return g;
    }

    // Every envelope of `from`'s outbox addressed to `to`, handled there; their codes.
    std::vector<std::string> deliver(IssuingPeer& from, IssuingPeer& to) {
        std::vector<std::string> codes;
        for (const ct::records::Envelope& envelope : from.outbox())
            if (envelope.to == to.id)
                codes.push_back(ct::test::code_of(handle_inbound_envelope(to.runtime(), envelope)));
        return codes;
    }

  public:  // for the steps of table-driven cases
    IssuingPeer a;
    IssuingPeer b;
    IssuingPeer c;
};

}  // namespace ct::remote::testing
