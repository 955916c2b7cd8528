// The engine tests' runtime with what the directive tests share: a section run under the
// state lock inside one store transaction that commits only when the section succeeds, and
// the audit entries of one kind.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ct-records/directive.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {

class DirectiveTest : public EngineTest {
  protected:
    // `section` (StateGuard& → Status or Result) under the lock and in one transaction,
    // committed when it succeeds and rolled back otherwise; its result.
    template <class Section>
    auto in_transaction(const Section& section) -> decltype(section(std::declval<StateGuard&>())) {
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        auto tx = begin_state_transaction(sqlite->db(), sqlite->metadata());
        EXPECT_TRUE(tx.ok());
        auto out = section(*state);
        if (out) {
            const auto committed = commit_state_transaction(std::move(*tx));
            EXPECT_TRUE(committed.ok()) << committed.error().message;
        }
        return out;
    }
    // The same, reading under the lock without a transaction.
    template <class Section>
    auto locked(const Section& section) -> decltype(section(std::declval<StateGuard&>())) {
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        return section(*state);
    }

    std::vector<Json> entries(std::string_view op) {
        std::vector<Json> out;
        for (const std::string& entry :
             texts("SELECT entry_json FROM remote_audit WHERE json_extract(entry_json,'$.op')='" + std::string(op) +
                   "' ORDER BY seq"))
            out.push_back(json_of(entry));
        return out;
    }
    // An unsigned directive from `iss` to this device, a minute before it expires.
    ct::records::Directive directive(ct::records::DirectiveOp op, const std::string& args_text, std::string iss,
                                     std::string aud = std::string(kOwnDevice)) {
        ct::records::Directive d;
        d.id = "dir-" + std::to_string(++directives_made_);
        d.iss = std::move(iss);
        d.iss_kind = ct::records::ApproverKind::parse("device");
        d.aud = std::move(aud);
        d.op = op;
        d.args.value = json_of(args_text);
        d.nonce = "nonce-" + std::to_string(directives_made_);
        d.exp = clock->now + 60;
        return d;
    }
    void set_mode(std::string_view mode) {
        ASSERT_EQ(code_of(put_setting_text(store(), "mode", mode, "test", 1)), "ok");
    }
    int directives_made_ = 0;
};

}  // namespace ct::remote::store::testing
