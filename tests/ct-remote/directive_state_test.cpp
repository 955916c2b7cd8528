// The directive state built from the settings over the configured approval values, and the
// settings a directive writes, each with its one audit entry inside the directive's
// transaction.
#include "ct-remote/directives/directive_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "directive_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

// Checks how the directive state is read and written. load_directive_state lays the stored
// settings over the approval values the runtime was built with, and the first tests go through
// state_now to see which side wins. put_directive_setting stores one setting with one
// setting_changed entry in the caller's transaction, and the later tests follow it through put or
// through a transaction of their own. A mode written this way also updates the local_settings row,
// which local_settings reads back.
class DirectiveState : public DirectiveTest {
  protected:
    ct::base::Result<ct::records::DirectiveStateWire> state_now() {
        return locked([&](StateGuard& state) { return load_directive_state(*runtime, state); });
    }
    // Returns the code as text, "ok" included, so a table row can hold either outcome. The actor
    // ends up in set_by and in the audit entry.
    std::string put(std::string_view key, const Json& value, std::string_view by = "remote:dev-phone") {
        return code_of(in_transaction(
            [&](StateGuard& state) { return put_directive_setting(*runtime, state, key, value, by); }));
    }
    // Unwraps twice, first the read and then the row itself, so it needs a local_settings row to
    // be there.
    ct::ipc::Settings local_settings() {
        return store_get_setting<ct::ipc::Settings>(store(), "local_settings").value().value();
    }
};

// Gives two classes that each fill one half of the match: deploy a credential pattern, mail a
// host. Both the TTL of 900 and the names serve to tell configured values from stored ones.
ApprovalConfig deploy_config() {
    ApprovalConfig config;
    config.unlock_ttl_s = 900;
    config.classes.push_back(ApprovalClass{"deploy", ClassMatch{"prod/*", std::nullopt}, 120});
    config.classes.push_back(ApprovalClass{"mail", ClassMatch{std::nullopt, "smtp.example.com"}, 60});
    return config;
}

TEST_F(DirectiveState, WithoutSettingsTheConfiguredValuesHold) {
    // The mode has no configured fallback. Until one is stored the whole state is refused, even
    // though TTL and classes have configured values.
    EXPECT_EQ(code_of(state_now()), "missing_state");
    set_mode("per_credential");
    const auto wire = state_now();
    ASSERT_TRUE(wire.ok()) << code_of(wire);
    EXPECT_EQ(wire->mode, "per_credential");
    EXPECT_EQ(wire->unlock_ttl_s, 43200U);
    EXPECT_TRUE(wire->classes.empty());

    // Rebuilds the runtime with other approval values. The stored mode has to survive this, or the
    // next state would again be missing_state.
    build_runtime(deploy_config());
    const auto configured = state_now();
    ASSERT_TRUE(configured.ok());
    EXPECT_EQ(configured->unlock_ttl_s, 900U);
    ASSERT_EQ(configured->classes.size(), 2U);
    // A configured match is written with both members, null for the one left out. A match from the
    // settings keeps just the members it was stored with, as the next test shows.
    EXPECT_EQ(configured->classes.at("deploy").match, json_of(R"({"credential":"prod/*","host":null})"));
    EXPECT_EQ(configured->classes.at("deploy").exp_s, 120U);
    EXPECT_EQ(configured->classes.at("mail").match, json_of(R"({"credential":null,"host":"smtp.example.com"})"));
}

TEST_F(DirectiveState, SettingsReplaceConfiguredValuesByName) {
    build_runtime(deploy_config());
    set_mode("remember:8h");
    ASSERT_EQ(code_of(put_setting_u64(store(), "unlock_ttl", 30, "test", 1)), "ok");
    // One class of each kind: deploy exists on both sides, nomatch in the settings alone, and mail
    // in the configuration alone.
    ASSERT_EQ(code_of(put_setting_json(store(), "classes",
                                       json_of(R"({"deploy":{"match":{"host":"x.example"},"exp_s":30},)"
                                               R"("nomatch":{"exp_s":0}})"),
                                       "test", 1)),
              "ok");
    const auto wire = state_now();
    ASSERT_TRUE(wire.ok()) << code_of(wire);
    EXPECT_EQ(wire->mode, "remember:8h");
    EXPECT_EQ(wire->unlock_ttl_s, 30U);
    // The union by name: deploy, nomatch and mail.
    ASSERT_EQ(wire->classes.size(), 3U);
    EXPECT_EQ(wire->classes.at("deploy").match, json_of(R"({"host":"x.example"})"));
    EXPECT_EQ(wire->classes.at("deploy").exp_s, 30U);
    // A stored class without a match is accepted and reported with null, and its exp_s of 0 is no
    // error when read.
    EXPECT_TRUE(wire->classes.at("nomatch").match.is_null());
    EXPECT_EQ(wire->classes.at("mail").exp_s, 60U);
}

TEST_F(DirectiveState, ABadClassesSettingRefusesEveryState) {
    // Without a mode every case would fail with missing_state and prove nothing about the classes.
    set_mode("per_use");
    // Covers a setting that isn't an object, an entry that isn't one, and an exp_s that is
    // missing, negative, fractional or text. Each case overwrites the same row.
    const char* bad[] = {R"("deploy")", "[]", R"({"a":{"match":{}}})", R"({"a":{"exp_s":-1}})",
                         R"({"a":{"exp_s":1.5}})", R"({"a":{"exp_s":"60"}})", R"({"a":7})"};
    for (const char* text : bad) {
        ASSERT_EQ(code_of(put_setting_json(store(), "classes", json_of(text), "test", 1)), "ok");
        // One bad class refuses the state as a whole, with no fall back to the configured classes.
        EXPECT_EQ(code_of(state_now()), "invalid_approval_class") << text;
    }
}

// The rows run in order over one store, and each expectation includes what earlier rows left
// behind. Reordering them changes the expected hours.
TEST_F(DirectiveState, ModeTextsBecomeTheLocalGrantMode) {
    // The end time stored for zero hours, which is 2^53 - 1, the top of the range in which a
    // double holds each integer exactly.
    constexpr double kEndless = 9007199254740991.0;
    // The clock counts seconds and remember_until milliseconds: 8 hours end at now_ms +
    // 28,800,000.
    const double now_ms = static_cast<double>(clock->now.load()) * 1000.0;
    const struct {
        const char* value;
        const char* code;
        ct::ipc::GrantMode mode;
        // Modes other than remember leave the hours alone: per_use keeps the 8 from the row
        // before, and per_session keeps 8760.
        double hours;
        // Empty when the mode is not remember, so an end time from an earlier row has to be
        // cleared.
        std::optional<double> until;
    } cases[] = {
        {R"("remember:8h")", "ok", ct::ipc::GrantMode::remember, 8, now_ms + 8 * 3600000.0},
        {R"("per_use")", "ok", ct::ipc::GrantMode::per_use, 8, std::nullopt},  // the hours stay
        {R"("remember:0h")", "ok", ct::ipc::GrantMode::remember, 0, kEndless},
        {R"("remember:8760h")", "ok", ct::ipc::GrantMode::remember, 8760, now_ms + 8760 * 3600000.0},
        {R"("per_session")", "ok", ct::ipc::GrantMode::per_session, 8760, std::nullopt},
        {R"("remember:8761h")", "invalid_settings", ct::ipc::GrantMode::per_session, 8760, std::nullopt},
        {"8", "invalid_settings", ct::ipc::GrantMode::per_session, 8760, std::nullopt},
        {"null", "invalid_settings", ct::ipc::GrantMode::per_session, 8760, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto before = entries("setting_changed").size();
        EXPECT_EQ(put("mode", json_of(c.value), "remote:dev-tab"), c.code) << c.value;
        const ct::ipc::Settings settings = local_settings();
        EXPECT_EQ(settings.grant_mode, c.mode) << c.value;
        EXPECT_EQ(settings.remember_hours, c.hours) << c.value;
        EXPECT_EQ(settings.remember_until, c.until) << c.value;
        const auto after = entries("setting_changed");
        // A refused value adds no entry, and the settings checks above show that it changed
        // nothing either. 8760 hours pass and 8761 are refused.
        ASSERT_EQ(after.size(), before + (std::string(c.code) == "ok" ? 1 : 0)) << c.value;
        if (std::string(c.code) == "ok") {
            EXPECT_EQ(after.back()["key"], "mode");
            EXPECT_EQ(after.back()["by"], "remote:dev-tab");
            EXPECT_EQ(text("SELECT set_by FROM settings WHERE key='mode'"), "remote:dev-tab");
        }
    }
    // The three refused rows after per_session left the stored mode as it was.
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key='mode'"), R"("per_session")");
}

TEST_F(DirectiveState, OtherKeysAreStoredWithOneEntryAndRolledBackTogether) {
    EXPECT_EQ(put("unlock_ttl", Json(600), "local"), "ok");
    // Joins value, actor and time into one text, so a single comparison covers the row.
    EXPECT_EQ(text("SELECT value_json || ' ' || set_by || ' ' || set_at FROM settings WHERE key='unlock_ttl'"),
              "600 local " + std::to_string(clock->now.load()));
    auto changed = entries("setting_changed");
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_EQ(changed[0]["key"], "unlock_ttl");
    EXPECT_EQ(changed[0]["by"], "local");

    {
        // Opens the transaction by hand in order to leave it uncommitted. Locals are destroyed in
        // reverse order, so tx rolls back while the state is still locked.
        auto state = runtime->lock_remote_state();
        auto tx = begin_state_transaction(sqlite->db(), sqlite->metadata());
        ASSERT_TRUE(tx.ok());
        ASSERT_EQ(code_of(put_directive_setting(*runtime, *state, "notify", Json("always-phone"), "local")), "ok");
        ASSERT_EQ(code_of(put_directive_setting(*runtime, *state, "mode", Json("per_use"), "local")), "ok");
    }
    EXPECT_FALSE(text("SELECT value_json FROM settings WHERE key='notify'"));
    EXPECT_FALSE(text("SELECT value_json FROM settings WHERE key='mode'"));
    // The count stays at the one entry from the start: the two entries written in the block are
    // rolled back with their settings.
    EXPECT_EQ(entries("setting_changed").size(), 1U);
}

}  // namespace
}  // namespace ct::remote::store::testing
