/*
 * Checks how settings are kept as one small JSON file per folder: the exact text written, how odd
 * or broken text is read, and how updates behave under contention and failure. update_settings
 * writes only when the stored settings equal the expected ones, so it has three outcomes: an
 * error, false for a stale expectation, or true for a write. Most tests call it on a fresh
 * temporary folder and then look at the file's text, its mode and its neighbours. A replacement
 * for rename can be passed in to imitate a blocked file system, and an installed backend stands in
 * for the file of one folder until its registration is dropped.
 */
#include "ct-core/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"

namespace ct::core {
namespace {

using ct::vault::testing::TempDir;

// Opened in binary mode so that the comparison is byte for byte. A missing file reads as an empty
// string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Directory iteration has no fixed order, so the names are sorted before they are compared. Dot
// files are included, which is how the lock file shows up.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat, so a link reports its own mode and not its target's. A missing file gives 0, which
// fails any comparison with 0600.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SettingsFile : public ::testing::Test {
  protected:
    // Declared first because dir and file below are built from it, and members are initialised in
    // the order of their declaration.
    TempDir temp;
    std::filesystem::path dir = temp.path();
    std::filesystem::path file = dir / "settings.json";
};

TEST_F(SettingsFile, AbsentReadsAsDefaultsAndTheFirstUpdateWritesTheExactText) {
    EXPECT_EQ(load_settings(dir), (Settings{GrantMode::per_credential, 8, std::nullopt}));
    // An absent file counts as holding the defaults, so the expectation matches. The new settings
    // are the defaults too, and the file is still created.
    const auto written = update_settings(dir, default_settings(), default_settings());
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_TRUE(*written);
    EXPECT_EQ(read_file(file),
              "{\n  \"grant_mode\": \"per_credential\",\n  \"remember_hours\": 8.0,\n  \"remember_until\": null\n}\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir / ".settings.lock"), 0600u);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".settings.lock", "settings.json"})) << "no temporary file";

    // The unlimited end is stored as the ordinary number 2^53 - 1, which a double holds exactly,
    // so it comes back equal.
    const Settings remember{GrantMode::remember, 0, kRememberForever};
    ASSERT_TRUE(*update_settings(dir, default_settings(), remember));
    EXPECT_EQ(read_file(file),
              "{\n  \"grant_mode\": \"remember\",\n  \"remember_hours\": 0.0,\n  \"remember_until\": "
              "9007199254740991.0\n}\n");
    EXPECT_EQ(load_settings(dir), remember);
}

TEST_F(SettingsFile, AStaleExpectationWritesNothing) {
    const Settings stale{GrantMode::per_session, 8, std::nullopt};
    // per_session differs from the defaults that an absent file stands for. That is an ok result
    // holding false, not an error, and no file is made.
    const auto absent = update_settings(dir, stale, default_settings());
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(*absent);
    EXPECT_FALSE(std::filesystem::exists(file));

    const Settings current{GrantMode::remember, 24, 1734420000000.0};
    ASSERT_TRUE(*update_settings(dir, default_settings(), current));
    const std::string before = read_file(file);
    // Each expectation is wrong in a single field: the end is missing, the hours are 24.5 and not
    // 24, or the mode differs. One difference is enough to refuse the write.
    for (const Settings& expected :
         {Settings{GrantMode::remember, 24, std::nullopt}, Settings{GrantMode::remember, 24.5, 1734420000000.0},
          Settings{GrantMode::per_session, 24, 1734420000000.0}}) {
        const auto swapped = update_settings(dir, expected, default_settings());
        ASSERT_TRUE(swapped.ok());
        EXPECT_FALSE(*swapped);
    }
    EXPECT_EQ(read_file(file), before);
    // The counterpart to the loop: with all three fields equal the same call goes through.
    EXPECT_TRUE(*update_settings(dir, Settings{GrantMode::remember, 24.0, 1734420000000.0}, default_settings()));
}

TEST_F(SettingsFile, ReadsMemberByMemberLeniently) {
    struct Case {
        std::string_view text;
        Settings read;
    };
    const Settings defaults = default_settings();
    // Reading is wider than the settings request: 20000 hours and a negative end are kept, and an
    // array gives mode, hours and end by position. A repeated name at the top level voids the
    // file, while one nested inside an unknown member does not. The voided cases mostly name
    // per_use, so getting the defaults shows that nothing was taken from them in part.
    const Case cases[] = {
        {R"({"grant_mode":"all"})", {GrantMode::per_session, 8, std::nullopt}},
        {R"({"grant_mode":"PER_USE","remember_hours":-1})", defaults},
        {R"({"grant_mode":{"per_use":null},"remember_hours":"8"})", defaults},
        {R"({"remember_hours":20000,"other":[1,{"x":1,"x":2}]})", {GrantMode::per_credential, 20000, std::nullopt}},
        {R"({"remember_hours":1.5,"remember_until":null})", {GrantMode::per_credential, 1.5, std::nullopt}},
        {R"({"remember_until":-3.5})", {GrantMode::per_credential, 8, -3.5}},
        {R"(["per_use",0,1734420000000])", {GrantMode::per_use, 0, 1734420000000.0}},
        {R"(["remember"])", {GrantMode::remember, 8, std::nullopt}},
        {R"({})", defaults},
        // the whole file invalid: the defaults
        {R"({"grant_mode":"per_use","grant_mode":"per_use"})", defaults},
        {R"({"grant_mode":"per_use","x":1,"x":2})", defaults},
        {R"({"grant_mode":"per_use"} x)", defaults},
        {R"({"grant_mode":"per_use","remember_until":"soon"})", defaults},
        {R"(["per_use",0,null,1])", defaults},
        {R"("per_use")", defaults},
        {"", defaults},
        {"{\"grant_mode\":\"per_use\"", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        temp.write("settings.json", c.text);
        EXPECT_EQ(load_settings(dir), c.read);
    }
    // Creating the link fails if the name is taken, so the file of the last case goes first. The
    // target holds per_use, which would show if the link were followed.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(temp.write("elsewhere", R"({"grant_mode":"per_use"})"), file);
    EXPECT_EQ(load_settings(dir), defaults) << "a link is not followed";
}

TEST(SettingsNumbers, ShortestFormWithWholeNumbersEndingInPointZero) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Whole numbers keep ".0", while the exponent form goes without it. NaN and infinity have no
    // JSON number form and become null.
    const Case cases[] = {
        {8, "8.0"},
        {0, "0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {8760, "8760.0"},
        {1734420000000.0, "1734420000000.0"},
        {9007199254740991.0, "9007199254740991.0"},
        {1e-7, "1e-7"},
        {1.25e-10, "1.25e-10"},
        {NAN, "null"},
        {INFINITY, "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render_settings_number(c.value), c.text) << c.value;
    // The shortest text must still read back as the same double, from very small to very large.
    // Each value goes through both number fields.
    for (double v : {1e-7, 1.25e-10, 1e21, 123456.789, 1e300, 2.5e-300}) {
        const auto read = read_settings_file_text(render_settings_file(Settings{GrantMode::per_use, v, v}));
        ASSERT_TRUE(read.has_value()) << v;
        EXPECT_EQ(read->remember_hours, v);
        EXPECT_EQ(read->remember_until, v);
    }
    // Since null is also how a missing end is written, an end of NaN reads back as no window at
    // all.
    EXPECT_EQ(render_settings_file(Settings{GrantMode::per_use, 1, NAN}),
              "{\n  \"grant_mode\": \"per_use\",\n  \"remember_hours\": 1.0,\n  \"remember_until\": null\n}\n");
}

TEST_F(SettingsFile, ARenameBlockedForAWhileIsRetriedForOneSecond) {
    using Clock = std::chrono::steady_clock;
    // The block runs from the first rename the write tries, not from when it is set up: on a
    // loaded machine the write's own steps before it may take a second or more.
    const auto blocked_for = [](std::chrono::milliseconds span, int err) {
        // The deadline sits behind a shared pointer so that copies of this function share it, and
        // so that a call can set it although the lambda is not mutable.
        return [span, err, until = std::make_shared<std::optional<Clock::time_point>>()](const char* from,
                                                                                        const char* to) {
            if (!*until)
                *until = Clock::now() + span;
            if (Clock::now() < **until) {
                // Fails the way rename does, with -1 and the reason in errno, so the caller can
                // choose by errno whether to try again.
                errno = err;
                return -1;
            }
            return ::rename(from, to);
        };
    };
    const Settings next{GrantMode::per_use, 8, std::nullopt};
    // Half a second is shorter than the retry time, so a later try reaches the real rename.
    const auto short_block =
        update_settings(dir, default_settings(), next, blocked_for(std::chrono::milliseconds(500), EBUSY));
    ASSERT_TRUE(short_block.ok()) << short_block.error().message;
    EXPECT_TRUE(*short_block);
    EXPECT_EQ(load_settings(dir), next);

    // Two seconds outlast the retry time, so the update gives up with an error and has to remove
    // its temporary file.
    const auto long_block =
        update_settings(dir, next, default_settings(), blocked_for(std::chrono::seconds(2), EACCES));
    EXPECT_FALSE(long_block.ok());
    EXPECT_EQ(load_settings(dir), next) << "a failed write leaves the old file";
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".settings.lock", "settings.json"}));

    // EXDEV means that source and target lie on different file systems. This error too must leave
    // no temporary file behind.
    const auto other_error =
        update_settings(dir, next, default_settings(), blocked_for(std::chrono::seconds(2), EXDEV));
    EXPECT_FALSE(other_error.ok());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".settings.lock", "settings.json"}));
}

TEST_F(SettingsFile, WritersReportFailuresAndTheLockFileIsMadePrivate) {
    // The lock file exists beforehand and is readable by others; the update must narrow its mode
    // and not just create new files with the right one.
    temp.write(".settings.lock", "", 0644);
    ASSERT_TRUE(*update_settings(dir, default_settings(), default_settings()));
    EXPECT_EQ(mode_of(dir / ".settings.lock"), 0600u);

    // The folder is not created on demand: a missing one is an error.
    const auto missing = update_settings(dir / "missing", default_settings(), default_settings());
    EXPECT_FALSE(missing.ok());
    std::filesystem::remove(dir / ".settings.lock");
    // The link points at nothing, so opening the lock through it would create target. Its absence
    // below shows that the link was not followed.
    std::filesystem::create_symlink(dir / "target", dir / ".settings.lock");
    EXPECT_FALSE(update_settings(dir, default_settings(), default_settings()).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));

    temp.write("plain", "x", 0644);
    ASSERT_TRUE(restrict_file_to_owner(dir / "plain").ok());
    EXPECT_EQ(mode_of(dir / "plain"), 0600u);
    EXPECT_FALSE(restrict_file_to_owner(dir / ".settings.lock").ok()) << "a link is not followed";
}

TEST_F(SettingsFile, ConcurrentWritersOfOneExpectationLetExactlyOneThrough) {
    const auto codes = ct::vault::testing::run_children_together(8, [&](int i) {
        // Each writer stores different hours but expects the defaults. Every new value has the
        // mode remember, so once one is written the defaults no longer match for the others.
        const Settings next{GrantMode::remember, static_cast<double>(i + 1), std::nullopt};
        const auto swapped = update_settings(dir, default_settings(), next);
        // Errors get their own code: with 1 and 7 counted below, all eight results are used up and
        // none can be a 2.
        return !swapped.ok() ? 2 : *swapped ? 1 : 0;
    });
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 7);
    // Which writer wins is open, so the hours are not checked.
    EXPECT_EQ(load_settings(dir).grant_mode, GrantMode::remember);
}

// Keeps the settings in memory under the same rule as the file: a store replaces them only when
// the expected value equals the current one.
class FakeBackend : public SettingsBackend {
  public:
    std::optional<Settings> stored;  // none: load fails
    // Filled before the comparison, so refused stores are recorded as well.
    std::vector<std::pair<Settings, Settings>> stores;

    ct::base::Result<Settings> load() override {
        if (!stored)
            return ct::base::Error::other("remote settings unavailable");
        return *stored;
    }
    ct::base::Result<bool> store(const Settings& expected, const Settings& next) override {
        stores.emplace_back(expected, next);
        // With nothing stored this answers false, whereas load reports an error.
        if (!stored || !(*stored == expected))
            return false;
        stored = next;
        return true;
    }
};

TEST_F(SettingsFile, AnInstalledBackendTakesTheFilesPlace) {
    // per_session is a mode the backend never holds here, so reading it means that the file was
    // used.
    temp.write("settings.json", R"({"grant_mode":"per_session"})");
    auto backend = std::make_shared<FakeBackend>();
    {
        // Another spelling of the same folder. The install under plain dir below must collide with
        // it, so the two paths have to count as one.
        auto registration = install_settings_backend(dir / "." / "", backend);
        ASSERT_TRUE(registration.ok());
        const auto second = install_settings_backend(dir, std::make_shared<FakeBackend>());
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().message, "settings backend already installed");

        // The backend's load fails at this point. The result is per_use with zero hours, neither
        // the file's per_session nor the usual defaults.
        EXPECT_EQ(load_settings(dir), (Settings{GrantMode::per_use, 0, std::nullopt})) << "fail closed";
        backend->stored = Settings{GrantMode::remember, 2, std::nullopt};
        EXPECT_EQ(load_settings(dir), *backend->stored);
        const auto swapped = update_settings(dir, *backend->stored, default_settings());
        ASSERT_TRUE(swapped.ok());
        EXPECT_TRUE(*swapped);
        EXPECT_EQ(backend->stores.size(), 1u);
        // A caller who read the fail-closed settings during an outage cannot write with them: the
        // backend now holds the defaults, so the expectation is stale.
        EXPECT_FALSE(*update_settings(dir, fail_closed_settings(), default_settings()));
        EXPECT_EQ(read_file(file), R"({"grant_mode":"per_session"})") << "the file is left alone";
        EXPECT_EQ(load_settings(dir / "other").grant_mode, GrantMode::per_credential) << "per folder";

        // The registration changes hands without a gap, so a new install is still refused. The
        // moved one is dropped at the closing brace.
        SettingsRegistration moved = std::move(*registration);
        EXPECT_FALSE(install_settings_backend(dir, backend).ok());
    }
    EXPECT_EQ(load_settings(dir).grant_mode, GrantMode::per_session) << "dropping the registration uninstalls it";
    // Shows that the folder is free again; this unnamed registration ends with the statement.
    EXPECT_TRUE(install_settings_backend(dir, backend).ok());
}

}  // namespace
}  // namespace ct::core
