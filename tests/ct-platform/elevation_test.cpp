/*
 * Checks that require_elevated_install accepts a program only when the process is elevated, the
 * image runs from the install path, and neither the folders above it nor the extra paths can be
 * changed by others. The fixture stages a throwaway root holding /bin/true under the name ct-cli,
 * and message() flattens each result to text, so one comparison covers success and the exact
 * error.
 */
#include "ct-platform/elevation.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ct-i18n/language.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;

std::string message(const ct::base::Status& s) { return s ? "ok" : s.error().message; }

class ElevatedInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies can
        // use root_ unchecked although it is still empty here.
        if (auto reason = ct::test::staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        ct::i18n::set_language("en");
        root_.emplace();
        root_->install_file("/bin/true", cli(), 0755);
    }
    fs::path cli() const { return root_->program("ct-cli"); }
    std::optional<ct::test::StagedRoot> root_;
};

TEST_F(ElevatedInstall, UnelevatedFailsWithoutLookingAtThePath) {
    // The ids are dropped in a child because the change would last for the rest of the test
    // process. Exit code 10 marks a failed drop and stops the test at the ASSERT before any text
    // is compared.
    const auto child = ct::test::run_in_child([&](int out) {
        if (!ct::test::drop_to(65534, 65534))
            return 10;
        // This path does not exist and the one in the second call is the valid install path, yet
        // both give the same refusal: elevation is checked first.
        ct::test::write_all(out, message(require_elevated_install("/nonexistent/ct-cli", cli())) + "\n");
        ct::i18n::set_language("zh");
        ct::test::write_all(out, message(require_elevated_install(cli(), cli())));
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output,
              "must run elevated (or be started by the Corsanth helper service (corsanth-helper))\n"
              "必须以管理员身份运行（或由 Corsanth helper 服务（corsanth-helper）启动）");
}

TEST_F(ElevatedInstall, RunningFromACopyNamesTheInstallPath) {
    const fs::path copy = root_->path() / "ct-cli";
    root_->install_file("/bin/true", copy, 0755);
    EXPECT_EQ(message(require_elevated_install(copy, cli())), "must run from the install location: " + cli().string());
    EXPECT_EQ(message(require_elevated_install(cli(), cli())), "ok");
    // The running program as this process sees it: /proc/self/exe is the test, not ct-cli.
    EXPECT_EQ(message(require_elevated_install(running_image_path(), cli())),
              "must run from the install location: " + cli().string());
}

TEST_F(ElevatedInstall, FoldersAboveTheProgramAndFurtherPathsAreChecked) {
    ASSERT_EQ(::chmod(root_->bin().c_str(), 0775), 0);
    EXPECT_EQ(message(require_elevated_install(cli(), cli())),
              root_->bin().string() + " is writable by an unprivileged principal; refusing to run elevated");
    ASSERT_EQ(::chmod(root_->bin().c_str(), 0755), 0);

    // Others may add entries to a sticky folder but not remove root's: accepted.
    ASSERT_EQ(::chmod((root_->path() / "opt").c_str(), 01777), 0);
    EXPECT_EQ(message(require_elevated_install(cli(), cli())), "ok");

    const fs::path further = root_->path() / "further";
    // 0646 lets others write while the group may only read. The marker's folder comes first in the
    // list and passes, so the error shows that later entries are checked too.
    root_->write_file(further, "x", 0646);
    EXPECT_EQ(message(require_elevated_install(cli(), cli(), {root_->marker().parent_path(), further})),
              further.string() + " is writable by an unprivileged principal; refusing to run elevated");
}

}  // namespace
}  // namespace ct::platform
