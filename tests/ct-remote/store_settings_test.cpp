// The settings rows: the upsert, one reader per value type, the mode text and the defaults of
// the keys that have one.
#include "ct-remote/store/settings_rows.hpp"

#include "store_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::ipc::GrantMode;
using ct::ipc::Settings;
using ct::records::DirectiveStateWire;
using ct::records::NotifyPolicy;

class StoreSettings : public StoreTest {
  protected:
    // A stored text the program would never write.
    void store_raw(std::string_view key, std::string_view value_json) {
        exec(
            "INSERT INTO settings (key, value_json, set_by, set_at) VALUES (?1, ?2, 'test', 0) "
            "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json",
            {SqlValue(std::string(key)), SqlValue(std::string(value_json))});
    }
};

TEST_F(StoreSettings, WritingAKeyAgainReplacesItsOneRow) {
    ASSERT_EQ(code_of(put_setting_text(store(), "relay_url", "https://a", "local", 10)), "ok");
    ASSERT_EQ(code_of(put_setting_text(store(), "relay_url", "https://b", "remote:dev-2", 20)), "ok");
    EXPECT_EQ(texts("SELECT key || ' ' || value_json || ' ' || set_by || ' ' || set_at FROM settings"),
              std::vector<std::string>{"relay_url \"https://b\" remote:dev-2 20"});
    EXPECT_EQ(store_get_setting<std::string>(store(), "relay_url").value(), "https://b");
    EXPECT_EQ(store_get_setting<std::string>(store(), "absent").value(), std::nullopt);
}

TEST_F(StoreSettings, EachValueTypeIsWrittenCanonicallyAndReadBack) {
    ASSERT_TRUE(put_setting_bool(store(), "global_excluded:dev-2", true, "local", 1).ok());
    ASSERT_TRUE(put_setting_u64(store(), "epoch", 9007199254740991ULL, "local", 1).ok());
    ASSERT_TRUE(put_setting_texts(store(), "delivery:a1", {}, "local", 1).ok());
    ASSERT_TRUE(put_setting_texts(store(), "delivery:a2", {"d1", "d2"}, "local", 1).ok());
    ASSERT_TRUE(
        put_setting_json(store(), "classes", json_of(R"({"b":{"match":1,"exp_s":2},"a":null})"), "local", 1).ok());
    ASSERT_TRUE(put_setting_settings(store(), "local_settings", {GrantMode::remember, 8, 1.5}, "local", 1).ok());
    DirectiveStateWire state;
    state.unlock_ttl_s = 60;
    state.classes["c"] = ct::records::DirectiveClass{json_of(R"({"host":"x"})"), 5};
    ASSERT_TRUE(put_setting_directive_state(store(), "peer_settings:dev-2", state, "remote", 1).ok());

    EXPECT_EQ(texts("SELECT key || ' ' || value_json FROM settings ORDER BY key"),
              (std::vector<std::string>{
                  R"(classes {"a":null,"b":{"exp_s":2,"match":1}})",
                  "delivery:a1 []",
                  R"(delivery:a2 ["d1","d2"])",
                  "epoch 9007199254740991",
                  "global_excluded:dev-2 true",
                  R"(local_settings {"grant_mode":"remember","remember_hours":8,"remember_until":1.5})",
                  R"(peer_settings:dev-2 {"classes":{"c":[{"host":"x"},5]},"mode":null,"unlock_ttl_s":60})",
              }));
    EXPECT_EQ(store_get_setting<bool>(store(), "global_excluded:dev-2").value(), true);
    EXPECT_EQ(store_get_setting<std::uint64_t>(store(), "epoch").value(), 9007199254740991ULL);
    EXPECT_EQ(store_get_setting<std::vector<std::string>>(store(), "delivery:a1").value(), std::vector<std::string>{});
    EXPECT_EQ(store_get_setting<std::vector<std::string>>(store(), "delivery:a2").value(),
              (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(compact(*store_get_setting<Json>(store(), "classes").value()), R"({"a":null,"b":{"exp_s":2,"match":1}})");
    EXPECT_EQ(store_get_setting<Settings>(store(), "local_settings").value(), (Settings{GrantMode::remember, 8, 1.5}));
    EXPECT_EQ(store_get_setting<DirectiveStateWire>(store(), "peer_settings:dev-2").value(), state);
}

TEST_F(StoreSettings, AValueWithoutCanonicalTextIsNotWrittenAndTheRowStays) {
    ASSERT_TRUE(put_setting_u64(store(), "epoch", 4, "local", 1).ok());
    EXPECT_EQ(code_of(put_setting_u64(store(), "epoch", 9007199254740992ULL, "remote:dev-2", 2)), "invalid_json");
    EXPECT_EQ(code_of(put_setting_text(store(), "relay_url", "\xff", "local", 2)), "invalid_json");
    EXPECT_EQ(texts("SELECT key || ' ' || value_json || ' ' || set_by || ' ' || set_at FROM settings"),
              std::vector<std::string>{"epoch 4 local 1"});
}

TEST_F(StoreSettings, AStoredValueOfTheWrongTypeFailsEveryReadAndIsKept) {
    struct Case {
        std::string stored;
        std::function<std::string(RemoteStore&)> read;
        std::string code;
    };
    const auto as = [](auto tag) {
        using T = decltype(tag);
        return [](RemoteStore& s) { return code_of(store_get_setting<T>(s, "k")); };
    };
    const Case cases[] = {
        {"\"x\"", as(std::string()), "ok"},
        {"1", as(std::string()), "invalid_json"},
        {"false", as(bool()), "ok"},
        {"1", as(bool()), "invalid_json"},
        {"18446744073709551615", as(std::uint64_t()), "ok"},
        {"-1", as(std::uint64_t()), "invalid_json"},
        {"1.5", as(std::uint64_t()), "invalid_json"},
        {"4294967295", as(std::uint32_t()), "ok"},
        {"4294967296", as(std::uint32_t()), "invalid_json"},
        {R"(["a",1])", as(std::vector<std::string>()), "invalid_json"},
        {"\"both\"", as(NotifyPolicy()), "ok"},
        {"\"never\"", as(NotifyPolicy()), "invalid_json"},
        {"[1,{\"a\":null}]", as(Json()), "ok"},
        {R"({"a":1,"a":2})", as(Json()), "invalid_json"},
        {"1 2", as(Json()), "invalid_json"},
        {R"(["per_use",0,null])", as(Settings()), "ok"},
        {R"({"grant_mode":"sometimes","remember_hours":0,"remember_until":null})", as(Settings()), "invalid_json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        store_raw("k", c.stored);
        EXPECT_EQ(c.read(store()), c.code);
        EXPECT_EQ(c.read(store()), c.code);
        EXPECT_EQ(text("SELECT value_json FROM settings WHERE key='k'"), c.stored);
    }
}

TEST_F(StoreSettings, TheEscalationDelayHasADefaultAndAFloor) {
    EXPECT_EQ(escalate_after_secs(store()).value(), 30U);
    const std::pair<std::string, std::string> cases[] = {
        {"0", "1"},
        {"45", "45"},
        {"4294967295", "4294967295"},
        {"4294967296", "invalid_json"},
        {"-1", "invalid_json"},
        {"2.5", "invalid_json"},
    };
    for (const auto& [stored, expected] : cases) {
        store_raw("presence.escalate_after_s", stored);
        const auto got = escalate_after_secs(store());
        EXPECT_EQ(got ? std::to_string(*got) : code_of(got), expected) << stored;
    }
}

TEST_F(StoreSettings, OtherDefaultsAndUnsignedReads) {
    EXPECT_EQ(read_lock_epoch(store()).value(), 0U);
    EXPECT_EQ(read_notify_policy(store()).value(), NotifyPolicy::prefer_local);
    store_raw("notify", "\"always-phone\"");
    EXPECT_EQ(read_notify_policy(store()).value(), NotifyPolicy::always_phone);
    for (const char* stored : {"1.5", "-1"}) {
        store_raw("unlock_ttl", stored);
        EXPECT_EQ(code_of(store_get_setting<std::uint64_t>(store(), "unlock_ttl")), "invalid_json") << stored;
    }
    store_raw("epoch", "2.0");
    EXPECT_EQ(code_of(read_lock_epoch(store())), "invalid_json");
}

TEST_F(StoreSettings, APeersDirectiveStateIsReadLeniently) {
    struct Case {
        std::string stored;
        std::string result;  // the state written back canonically, or the code
    };
    const Case cases[] = {
        {"{}", R"({"classes":{},"mode":null,"unlock_ttl_s":null})"},
        {R"({"mode":"per_use","future":[1],"unlock_ttl_s":null})",
         R"({"classes":{},"mode":"per_use","unlock_ttl_s":null})"},
        {R"({"classes":{"c":[null,3]}})", R"({"classes":{"c":[null,3]},"mode":null,"unlock_ttl_s":null})"},
        {R"({"classes":null})", "invalid_json"},
        {R"({"classes":{"c":[1]}})", "invalid_json"},
        {R"({"classes":{"c":[1,-3]}})", "invalid_json"},
        {R"({"mode":"per_use","mode":"per_use"})", "invalid_json"},
        {R"({"unlock_ttl_s":1.5})", "invalid_json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        store_raw("peer_settings:dev-2", c.stored);
        const auto got = store_get_setting<DirectiveStateWire>(store(), "peer_settings:dev-2");
        if (!got) {
            EXPECT_EQ(code_of(got), c.result);
            continue;
        }
        ASSERT_TRUE(*got);
        EXPECT_EQ(value_or(ct::records::to_canonical_json(**got), "?"), c.result);
    }
}

TEST_F(StoreSettings, ModeTextsFollowTheirGrammar) {
    const std::pair<Settings, std::string> written[] = {
        {{GrantMode::remember, 8, 1.0}, "remember:8h"},
        {{GrantMode::remember, 0.5, 1.0}, "remember:0.5h"},
        {{GrantMode::remember, 0, 1.0}, "remember:0h"},
        {{GrantMode::per_use, 8, std::nullopt}, "per_use"},
        {{GrantMode::per_credential, 8, std::nullopt}, "per_credential"},
    };
    for (const auto& [settings, text] : written)
        EXPECT_EQ(value_or(settings_mode_text(settings), "?"), text);

    const std::int64_t now_ms = 1'718'000'000'000;
    struct Case {
        std::string text;
        std::optional<Settings> settings;  // none: invalid_settings
    };
    const Case cases[] = {
        {"remember:0h", Settings{GrantMode::remember, 0, ct::ipc::kRememberForever}},
        {"remember:8h", Settings{GrantMode::remember, 8, static_cast<double>(now_ms) + 8 * 3'600'000.0}},
        {"remember:0.5h", Settings{GrantMode::remember, 0.5, static_cast<double>(now_ms) + 1'800'000.0}},
        {"per_session", Settings{GrantMode::per_session, 8, std::nullopt}},
        {"remember:h", std::nullopt},
        {"remember:9000h", std::nullopt},
        {"remember:8", std::nullopt},
        {"Per_use", std::nullopt},
        // Names of the owner's settings file that no stored mode text is: "remember" without a
        // window, "all".
        {"remember", std::nullopt},
        {"all", std::nullopt},
        {"per_credential", Settings{GrantMode::per_credential, 8, std::nullopt}},
        {"per_use", Settings{GrantMode::per_use, 8, std::nullopt}},
        {"remember:nanh", std::nullopt},
        {"remember:-1h", std::nullopt},
        {"remember:1e3h", std::nullopt},
        {"remember:infh", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = settings_from_mode_text(c.text, now_ms);
        if (!c.settings) {
            EXPECT_EQ(code_of(got), "invalid_settings");
            continue;
        }
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, *c.settings);
    }
    EXPECT_EQ(*settings_from_mode_text("remember:0h", now_ms)->remember_until, 9007199254740991.0);
}

TEST_F(StoreSettings, RemoteUnlocksAreDroppedOrCappedDirectly) {
    store_raw("unlock:s1", "100");
    store_raw("unlock:s2", "300");
    store_raw("unlocked", "900");
    EXPECT_EQ(value_or(cap_remote_unlocks(store(), 200), -1), 1);
    EXPECT_EQ(texts("SELECT key || ' ' || value_json FROM settings ORDER BY key"),
              (std::vector<std::string>{"unlock:s1 100", "unlock:s2 200", "unlocked 900"}));
    EXPECT_EQ(value_or(delete_remote_unlocks(store()), -1), 2);
    EXPECT_EQ(texts("SELECT key FROM settings"), std::vector<std::string>{"unlocked"});
}

}  // namespace
}  // namespace ct::remote::store::testing
