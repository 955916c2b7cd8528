#include "ct-helper/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ct-platform/os/proc.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::helper {
namespace {
namespace fs = std::filesystem;
using ct::platform::convert_sid_to_string;
using ct::test::FileMode;
using ct::test::mode_of;

std::string message_of(const ct::base::Result<HelperStartup>& r) { return r ? "ok" : r.error().message; }

class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = ct::test::staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        root_.emplace();
        root_->install_file("/bin/true", root_->helper(), 0755);
    }
    const ct::test::StagedRoot& root() const { return *root_; }
    StartupLocations at() const {
        return {root().helper(), root().helper(), root().data_dir(), root().owner_sid_file()};
    }
    std::string dir() const { return root().data_dir().string(); }

  private:
    std::optional<ct::test::StagedRoot> root_;
};

TEST_F(Startup, FailuresEndWithTheFailingStepsMessage) {
    struct Case {
        const char* name;
        std::function<void(const ct::test::StagedRoot&)> prepare;
        std::function<std::string(const ct::test::StagedRoot&)> expected;
    } cases[] = {
        {"owner.sid missing", [](auto& r) { fs::remove(r.owner_sid_file()); },
         [](auto&) { return "cannot load the owner identity: owner.sid is not trustworthy: file does not exist"; }},
        {"owner.sid names a user", [](auto& r) { r.write_file(r.owner_sid_file(), "alice\n", 0644); },
         [](auto& r) { return "cannot load the owner identity: " + r.owner_sid_file().string() + " does not contain a valid SID"; }},
        {"owner.sid empty", [](auto& r) { r.write_file(r.owner_sid_file(), "", 0644); },
         [](auto& r) { return "cannot load the owner identity: " + r.owner_sid_file().string() + " does not contain a valid SID"; }},
        {"owner.sid group-writable", [](auto& r) { ::chmod(r.owner_sid_file().c_str(), 0664); },
         [](auto& r) {
             return "cannot load the owner identity: owner.sid is not trustworthy: " + r.owner_sid_file().string() +
                    " is writable by an unprivileged principal";
         }},
        {"data folder 0750", [](auto& r) { ::chmod(r.data_dir().c_str(), 0750); },
         [](auto& r) { return "vault directory " + r.data_dir().string() + ": " + r.data_dir().string() + " grants access to an unprivileged group"; }},
        {"data folder 0701", [](auto& r) { ::chmod(r.data_dir().c_str(), 0701); },
         [](auto& r) { return "vault directory " + r.data_dir().string() + ": " + r.data_dir().string() + " grants access to an unprivileged group"; }},
        {"data folder owned by uid 1000", [](auto& r) { (void)!::chown(r.data_dir().c_str(), 1000, 1000); },
         [](auto& r) {
             const std::string d = r.data_dir().string();
             return "vault directory " + d + ": " + d + " is not trusted: " + d +
                    " is not owned by Administrators/SYSTEM/TrustedInstaller";
         }},
        {"data folder is a file",
         [](auto& r) {
             fs::remove_all(r.data_dir());
             r.write_file(r.data_dir(), "", 0600);
         },
         [](auto& r) { return "vault directory " + r.data_dir().string() + ": " + r.data_dir().string() + " exists and is not a directory"; }},
        {"data folder is a link",
         [](auto& r) {
             fs::rename(r.data_dir(), r.path() / "real-data");
             fs::create_directory_symlink(r.path() / "real-data", r.data_dir());
         },
         [](auto& r) {
             const std::string d = r.data_dir().string();
             return "vault directory " + d + ": " + d + " is not trusted: " + d + " is a reparse point";
         }},
        {"bin group-writable", [](auto& r) { ::chmod(r.bin().c_str(), 0775); },
         [](auto& r) { return r.bin().string() + " is writable by an unprivileged principal; refusing to run elevated"; }},
        {"install folder owned by a user", [](auto& r) { (void)!::chown((r.path() / "opt").c_str(), 1000, 1000); },
         [](auto& r) {
             return (r.path() / "opt").string() +
                    " is not owned by Administrators/SYSTEM/TrustedInstaller; refusing to run elevated";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ct::test::StagedRoot r;
        r.install_file("/bin/true", r.helper(), 0755);
        c.prepare(r);
        EXPECT_EQ(message_of(run_startup_checks({r.helper(), r.helper(), r.data_dir(), r.owner_sid_file()})),
                  c.expected(r));
    }
}

TEST_F(Startup, WrongPlaceEndsBeforeTheDataFolderIsTouched) {
    fs::remove_all(root().data_dir());
    const std::string expected = "must run from the install location: " + root().helper().string();
    for (const fs::path& running : {fs::path("/bin/true"), fs::path()}) {
        StartupLocations where = at();
        where.running_image = running;
        EXPECT_EQ(message_of(run_startup_checks(where)), expected);
    }
    EXPECT_FALSE(fs::exists(root().data_dir()));
    // Running through a link to the installed file is running the installed file.
    const fs::path link = root().path() / "link";
    fs::create_symlink(root().helper(), link);
    StartupLocations where = at();
    where.running_image = link;
    EXPECT_NE(message_of(run_startup_checks(where)), expected);
}

TEST_F(Startup, MissingDataFolderIsCreatedPrivate) {
    fs::remove_all(root().path() / "var");
    EXPECT_EQ(message_of(run_startup_checks(at())),
              "cannot load the owner identity: owner.sid is not trustworthy: file does not exist");
    const FileMode var = mode_of(root().path() / "var"), lib = mode_of(root().path() / "var/lib"),
               data = mode_of(root().data_dir());
    EXPECT_EQ(var.mode, 0755u);
    EXPECT_EQ(lib.mode, 0755u);
    EXPECT_EQ(data.mode, 0700u);
    EXPECT_EQ(data.uid, 0u);
}

TEST_F(Startup, AccessListsOnTheDataFolder) {
    if (::access("/usr/bin/setfacl", X_OK) != 0)
        GTEST_SKIP() << "setfacl is not installed";
    // A default ACL only shapes new entries: accepted, like an inherit-only entry.
    if (ct::test::run_program({"/usr/bin/setfacl", "-d", "-m", "u:65534:rwx", dir()}).exit_code() != 0)
        GTEST_SKIP() << "the file system of /tmp does not support POSIX ACLs";
    EXPECT_TRUE(ensure_data_directory(root().data_dir()));
    // A named entry, even read-only, shows in the group bits through the mask.
    ASSERT_EQ(ct::test::run_program({"/usr/bin/setfacl", "-m", "u:65534:r", dir()}).exit_code(), 0);
    const auto result = ensure_data_directory(root().data_dir());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, dir() + " grants access to an unprivileged group");
}

TEST_F(Startup, NotElevated) {
    const auto child = ct::test::run_in_child([&](int out) {
        if (!ct::test::drop_to(65534, 65534))
            return 2;
        ct::test::write_all(out, message_of(run_startup_checks(at())));
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output, "must run elevated (or be started by the Corsanth helper service (corsanth-helper))");
}

// Runs the whole sequence in a child whose login uid is set first (the process-wide
// remote start-up slot then stays empty in this process).
ct::test::ChildResult run_sequence_with_login_uid(const StartupLocations& at, std::uint32_t login_uid) {
    return ct::test::run_in_child([&](int out) {
        if (!ct::test::set_login_uid(login_uid)) {
            ct::test::write_all(out, "skip");
            return 0;
        }
        auto started = run_startup_checks(at);
        if (!started) {
            ct::test::write_all(out, started.error().message);
            return 1;
        }
        const auto installed = remote::remote_startup_context();
        std::string report = convert_sid_to_string(started->owner_sid).value_or("?");
        report += installed == started->remote ? " installed" : " not-installed";
        report += " " + installed->state_dir.string();
        report += " " + installed->key_access.owner_sid;
        report += installed->key_access.agents == started->agents ? " shared-agents" : " other-agents";
        report += started->agents->has_agent_for(installed->key_access.owner_sid) ? " agent" : " no-agent";
        const auto again = remote::install_remote_startup_context(
            std::make_shared<remote::RemoteStartupContext>(at.data_dir, remote::AgentKeyAccess{}));
        report += " again=" + (again ? std::string("ok") : again.error().code.value_or("?"));
        ct::test::write_all(out, report);
        return 0;
    });
}

TEST_F(Startup, LocalSystemStartsAndInstallsTheRemoteContext) {
    ::chmod(root().data_dir().c_str(), 0700);
    const auto child = run_sequence_with_login_uid(at(), ct::platform::os::kUnsetId);
    if (child.output == "skip")
        GTEST_SKIP() << "cannot unset the login uid (immutable login uids or a user namespace)";
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child.output, "S-1-22-1-65534 installed " + dir() +
                                "/remote S-1-22-1-65534 shared-agents no-agent again=remote_already_initialized");
    const FileMode data = mode_of(root().data_dir());
    EXPECT_EQ(data.mode, 0700u);  // an existing data folder is never changed
}

TEST_F(Startup, AdministratorIsNotLocalSystem) {
    const auto child = run_sequence_with_login_uid(at(), 1000);
    if (child.output == "skip")
        GTEST_SKIP() << "cannot set the login uid (immutable login uids or a user namespace)";
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_EQ(child.output, "LocalSystem required");
}

TEST_F(Startup, OwnerSidFile) {
    struct Case {
        std::string content, expected;
    } cases[] = {
        {"S-1-22-1-65534\n", "S-1-22-1-65534"},
        {" \tS-1-5-18\r\n", "S-1-5-18"},
        {"\xE3\x80\x80S-1-22-1-1000\xC2\xA0", "S-1-22-1-1000"},  // Unicode white space
        {"S-1-22-1-65534 x", root().owner_sid_file().string() + " does not contain a valid SID"},
        {"S-1-22-1-\xFF", "cannot read " + root().owner_sid_file().string() + ": stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        root().write_file(root().owner_sid_file(), c.content, 0644);
        const auto sid = load_owner_sid(root().owner_sid_file());
        EXPECT_EQ(sid ? convert_sid_to_string(*sid).value_or("?") : sid.error().message, c.expected) << c.content;
    }
    const fs::path link = root().data_dir() / "link.sid";
    fs::create_symlink(root().owner_sid_file(), link);
    EXPECT_EQ(load_owner_sid(link).error().message, "owner.sid is not trustworthy: " + link.string() + " is a reparse point");
}

TEST(StartupSteps, IdentitiesAndAccounts) {
    EXPECT_EQ(convert_sid_to_string(*well_known_sid(ct::platform::WellKnownSid::local_system)), "S-1-5-18");
    EXPECT_EQ(convert_sid_to_string(*well_known_sid(ct::platform::WellKnownSid::builtin_administrators)), "S-1-5-32-544");
    EXPECT_TRUE(expose_helper_to_owner(ct::platform::sid_for_uid(65534)));
    EXPECT_EQ(expose_helper_to_owner(ct::platform::SidBytes{1, 2, 3}).error().message, "invalid owner SID");

    const auto missing = lookup_service_account_sid("ct-no-such-account");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "service account unavailable");
    const auto root_account = lookup_service_account_sid("root");
    ASSERT_TRUE(root_account);
    EXPECT_EQ(convert_sid_to_string(*root_account), "S-1-22-1-0");
}

TEST(StartupSteps, RemoteContextSlotIsSetOnce) {
    const auto child = ct::test::run_in_child([](int out) {
        if (remote::remote_startup_context())
            return 1;
        auto first = std::make_shared<remote::RemoteStartupContext>("/x/remote", remote::AgentKeyAccess{"S-1-5-18", nullptr});
        if (!remote::install_remote_startup_context(first) || remote::remote_startup_context() != first)
            return 2;
        const auto second = remote::install_remote_startup_context(
            std::make_shared<remote::RemoteStartupContext>("/y/remote", remote::AgentKeyAccess{}));
        ct::test::write_all(out, second ? "ok" : second.error().code.value_or("") + " " + second.error().message);
        return remote::remote_startup_context() == first ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output, "remote_already_initialized remote_already_initialized");
}

}  // namespace
}  // namespace ct::helper
