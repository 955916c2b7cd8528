// The owner's settings in the remote store: the one-time move out of settings.json at
// installation, and the settings store's backend over the runtime.
#include "ct-remote/store/settings_backend.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/paths.hpp"
#include "support/in_memory_remote.hpp"
#include "support/openssl_cli.hpp"
#include "support/staged_root.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::ipc::GrantMode;
using ct::ipc::Settings;

// Seconds, as the runtime's clock counts them. The end of a "remember" window is in milliseconds,
// so the tests multiply by 1000 before comparing.
constexpr std::int64_t kSettingsNow = 1'750'000'000;

// Gives the error's code, or its message where it has no code, so a failed assertion still prints
// something useful.
std::string backend_code(const ct::base::Error& error) { return error.code.value_or(error.message); }

// A data folder of its own (the default one, under a staged root) with a settings.json.
struct SettingsFolder {
    // The reset comes before the staged root takes over, so no runtime or registration from an
    // earlier test is left to answer for the new folder.
    SettingsFolder() {
        remote::reset_remote_for_tests();
        root.use_as_corsanth_root();
    }
    // Runs before the `root` member is destroyed, so the remote is reset while its data folder
    // still exists.
    ~SettingsFolder() { remote::reset_remote_for_tests(); }
    void write_json(const Settings& settings) const {
        ct::test::write_text(root.data_dir() / "settings.json", ct::core::render_settings_file(settings), 0600);
    }
    std::string json_text() const { return ct::test::read_text(root.data_dir() / "settings.json"); }
    ct::test::StagedRoot root;
};

TEST(RemoteSettingsBackend, TheFirstInstallationMovesTheSettingsOnceAndLeavesSettingsJsonAlone) {
    // Differs from each stored mode text in grant mode, hours or both wherever the source matters,
    // so the result shows which value came from the file and which from the store.
    const Settings in_file{GrantMode::per_session, 4, std::nullopt};
    struct Case {
        std::optional<std::string> mode;
        std::optional<Settings> stored;  // none: "invalid_settings"
        std::string mode_after;
    };
    // Gives 1,750,000,000,000. The row "remember:2h" adds 7,200,000 and so expects a window ending
    // at 1,750,007,200,000.
    const double now_ms = kSettingsNow * 1000.0;
    // The store's mode text decides the grant mode, except that "per_credential" or no mode takes
    // the file's per_session. The hours come from a "remember" text, as 2 from "remember:2h", and
    // otherwise from the file, as 4. Zero hours means a window ending at 9007199254740991, which
    // is 2^53 - 1, and not one that has already ended.
    const Case cases[] = {
        {"per_credential", Settings{GrantMode::per_session, 4, std::nullopt}, "per_session"},
        {std::nullopt, Settings{GrantMode::per_session, 4, std::nullopt}, "per_session"},
        {"remember:2h", Settings{GrantMode::remember, 2, now_ms + 7'200'000}, "remember:2h"},
        {"remember:0h", Settings{GrantMode::remember, 0, 9007199254740991.0}, "remember:0h"},
        {"per_use", Settings{GrantMode::per_use, 4, std::nullopt}, "per_use"},
        {"per_session", Settings{GrantMode::per_session, 4, std::nullopt}, "per_session"},
        // Names of the owner's settings file, never a stored mode text.
        {"all", std::nullopt, ""},
        {"remember", std::nullopt, ""},
        {"remember:9000h", std::nullopt, ""},
        {"remember:h", std::nullopt, ""},
        {"remember:-1h", std::nullopt, ""},
        {"sometimes", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.value_or("(no mode)"));
        // Each row gets its own folder and runtime, since the move happens once per store and an
        // earlier row would otherwise decide the later ones.
        SettingsFolder folder;
        folder.write_json(in_file);
        const std::string file_before = folder.json_text();
        auto test = ct::test::make_test_runtime(kSettingsNow);
        if (c.mode)
            test.store->settings["mode"] = ct::base::json::text(*c.mode);
        auto registration = install_local_settings(test.runtime, ct::base::paths::data_dir());
        EXPECT_EQ(folder.json_text(), file_before) << "settings.json is never rewritten";
        if (!c.stored) {
            ASSERT_FALSE(registration.ok());
            EXPECT_EQ(backend_code(registration.error()), "invalid_settings");
            EXPECT_FALSE(test.store->settings.contains("local_settings"));
            // Without a registration, loading falls back to settings.json, so getting the file's
            // values back shows that no backend was left in place.
            EXPECT_EQ(ct::core::load_settings(ct::base::paths::data_dir()), in_file) << "nothing registered";
            continue;
        }
        ASSERT_TRUE(registration.ok()) << backend_code(registration.error());
        // The move writes two entries that must agree: the full settings under "local_settings"
        // and the mode text under "mode". In the first row the old "per_credential" text is
        // therefore replaced by "per_session".
        EXPECT_EQ(test.store->settings.at("local_settings"), ct::ipc::serialize_settings(*c.stored));
        EXPECT_EQ(test.store->settings.at("mode"), ct::base::json::text(c.mode_after));
        EXPECT_EQ(test.store->setters.at("local_settings"), (std::pair<std::string, std::int64_t>{"local", kSettingsNow}));
        EXPECT_EQ(test.store->setters.at("mode"), (std::pair<std::string, std::int64_t>{"local", kSettingsNow}));
        EXPECT_TRUE(test.store->audit.empty()) << "the move itself is no change of the owner's";
        EXPECT_EQ(ct::core::load_settings(ct::base::paths::data_dir()), *c.stored) << "read from the store";
    }

    // Settings already in the store are never touched again, whatever settings.json says.
    SettingsFolder folder;
    folder.write_json(in_file);
    auto test = ct::test::make_test_runtime(kSettingsNow);
    const Settings kept{GrantMode::per_use, 1, std::nullopt};
    // These values disagree with the file and with the "remember:3h" below, so any attempt to
    // bring the three into line would show.
    test.store->settings["local_settings"] = ct::ipc::serialize_settings(kept);
    test.store->settings["mode"] = "remember:3h";
    auto registration = install_local_settings(test.runtime, ct::base::paths::data_dir());
    ASSERT_TRUE(registration.ok());
    EXPECT_EQ(test.store->settings.at("local_settings"), ct::ipc::serialize_settings(kept));
    EXPECT_EQ(test.store->settings.at("mode"), "remember:3h");
    // The test filled the map directly, which records no setter; an entry here could only come
    // from the installation.
    EXPECT_TRUE(test.store->setters.empty());
}

TEST(RemoteSettingsBackend, AStoreComparesAndWritesInOneHoldAndRefusesWhatTheStoreRefuses) {
    SettingsFolder folder;
    auto test = ct::test::make_test_runtime(kSettingsNow);
    // The window ends at 1.0e12, before the clock's 1.75e12. load() still returns it as stored and
    // does not turn an ended window into another mode.
    const Settings current{GrantMode::remember, 8, 1.0e12};
    test.store->settings["local_settings"] = ct::ipc::serialize_settings(current);
    RemoteSettingsAccess access(test.runtime, false);
    ASSERT_TRUE(access.load().ok());
    EXPECT_EQ(*access.load(), current);

    const Settings next{GrantMode::per_session, 2, std::nullopt};
    // A stale window, a stale mode: nothing written.
    for (const Settings& stale : {Settings{GrantMode::remember, 8, 2.0e12}, Settings{GrantMode::remember, 8, std::nullopt},
                                  Settings{GrantMode::per_use, 8, 1.0e12}}) {
        // A lost comparison is a successful result holding false, not an error; callers have to
        // look at both.
        const auto answered = access.store(stale, next);
        ASSERT_TRUE(answered.ok());
        EXPECT_FALSE(*answered);
    }
    EXPECT_EQ(*access.load(), current);
    EXPECT_TRUE(test.store->audit.empty());

    // The expected settings match here, so the refusal comes from the 9000 hours in the new ones.
    const auto refused = access.store(current, Settings{GrantMode::remember, 9000, std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "remote settings unavailable");
    EXPECT_EQ(*access.load(), current);
    EXPECT_TRUE(test.store->audit.empty());

    const auto written = access.store(current, next);
    ASSERT_TRUE(written.ok());
    EXPECT_TRUE(*written);
    EXPECT_EQ(*access.load(), next);
    ASSERT_EQ(test.store->audit.size(), 1u);
    EXPECT_EQ(test.store->audit[0].op, "setting_changed");

    // A poisoned state: every operation fails the same way.
    try {
        // The exception unwinds through the guard while it holds the state, and that is what
        // poisons it; leaving the block normally would not.
        auto state = test.runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(access.load().error().message, "remote settings unavailable");
    // `next` is what the store now holds, so this failure cannot be a mere mismatch.
    EXPECT_EQ(access.store(next, current).error().message, "remote settings unavailable");
}

TEST(RemoteSettingsBackend, TheDefaultFoldersBackendFollowsAReplacementAndAnotherFoldersDiesWithItsRuntime) {
    SettingsFolder folder;
    auto first = ct::test::make_test_runtime(kSettingsNow);
    auto second = ct::test::make_test_runtime(kSettingsNow);
    first.store->settings["local_settings"] = ct::ipc::serialize_settings(Settings{GrantMode::per_use, 1, std::nullopt});
    second.store->settings["local_settings"] =
        ct::ipc::serialize_settings(Settings{GrantMode::per_session, 2, std::nullopt});
    // The runtime is installed before the registration because the default folder's backend asks
    // for the currently installed runtime, not the one passed here.
    ASSERT_TRUE(install_remote_runtime(InstalledRemote{first.runtime, nullptr, nullptr, nullptr}).ok());
    auto registration = install_local_settings(first.runtime, ct::base::paths::data_dir());
    ASSERT_TRUE(registration.ok());
    const auto data = ct::base::paths::data_dir();
    EXPECT_EQ(ct::core::load_settings(data).grant_mode, GrantMode::per_use);
    // The registration is not renewed, yet the next load reads the second store.
    ASSERT_TRUE(swap_remote_runtime(first.runtime, second.runtime).ok());
    EXPECT_EQ(ct::core::load_settings(data).grant_mode, GrantMode::per_session) << "the replacement's store";

    // Another folder's backend keeps to the runtime it was made with.
    ct::test::TempDir other("ct-settings-other");
    auto own = ct::test::make_test_runtime(kSettingsNow);
    own.store->settings["local_settings"] = ct::ipc::serialize_settings(Settings{GrantMode::remember, 3, 5.0});
    auto other_registration = install_local_settings(own.runtime, other.path());
    ASSERT_TRUE(other_registration.ok());
    EXPECT_EQ(ct::core::load_settings(other.path()).grant_mode, GrantMode::remember);
    const Settings expected{GrantMode::remember, 3, 5.0};
    // Drops the test's own hold on the runtime. The registration does not keep it alive, and the
    // update then fails instead of quietly going to a settings.json.
    own.runtime.reset();
    own.store = nullptr;
    const auto gone = ct::core::update_settings(other.path(), expected, Settings{});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message, "remote settings unavailable");
}

TEST(RemoteSettingsBackend, WhileRegisteredTheSettingsOperationReachesTheStoreAndSettingsJsonIsNotUsed) {
    SettingsFolder folder;
    // Unreadable on purpose: if loading ever went to the file, the result would be the defaults
    // and not `stored`.
    ct::test::write_text(folder.root.data_dir() / "settings.json", "{ not settings", 0600);
    auto test = ct::test::make_test_runtime(kSettingsNow);
    const Settings stored{GrantMode::per_credential, 8, std::nullopt};
    test.store->settings["local_settings"] = ct::ipc::serialize_settings(stored);
    auto registration = install_local_settings(test.runtime, ct::base::paths::data_dir());
    ASSERT_TRUE(registration.ok());
    const auto data = ct::base::paths::data_dir();
    EXPECT_EQ(ct::core::load_settings(data), stored) << "the broken file is not read";
    const Settings next{GrantMode::per_session, 8, std::nullopt};
    const auto changed = ct::core::update_settings(data, stored, next);
    ASSERT_TRUE(changed.ok());
    EXPECT_TRUE(*changed);
    EXPECT_EQ(test.store->settings.at("local_settings"), ct::ipc::serialize_settings(next));
    EXPECT_EQ(test.store->settings.at("mode"), "per_session");
    EXPECT_EQ(folder.json_text(), "{ not settings") << "settings.json is left as it was";
    // No lock file appears either, so the update left the file's side alone entirely.
    EXPECT_FALSE(std::filesystem::exists(folder.root.data_dir() / ".settings.lock"));

    // A second registration for the folder is refused while the first lives.
    EXPECT_EQ(backend_code(install_local_settings(test.runtime, data).error()), "settings_unavailable");
    EXPECT_EQ(ct::core::load_settings(data), next) << "the first backend stays";

    // A registration moved away and dropped gives the folder back; its empty shell, dropped
    // later, never removes the newer registration.
    std::optional<ct::core::SettingsRegistration> moved(std::move(*registration));
    moved.reset();
    EXPECT_EQ(ct::core::load_settings(data), ct::core::default_settings()) << "settings.json again (broken)";
    auto newer = install_local_settings(test.runtime, data);
    ASSERT_TRUE(newer.ok());
    {
        // The shell is destroyed at the end of this block. It owns nothing any more, so its
        // destructor must not unregister the folder by path.
        auto shell = std::move(registration);  // the moved-from registration goes here
    }
    EXPECT_EQ(ct::core::load_settings(data), next) << "the newer backend stays";
}

}  // namespace
}  // namespace ct::remote
