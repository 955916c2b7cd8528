/*
 * Checks how a UTF-8 locale is chosen: whether a single name is acceptable, which LANG and LC_*
 * variables are passed on from a given environment, and which LANG follows from two system files.
 * Each test walks a table of cases with EXPECT, so one failing row does not hide the others.
 * C.UTF-8 and C.utf8 both load but are spelled differently, and the tables use that to show which
 * source an answer came from.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ct-platform/os/utf8_locale.hpp"
#include "ct-platform/protected_launch.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;

// Names whose answer is the same on every machine: C.UTF-8 is built into the C library, and
// no machine installs the xx_XX locales.
TEST(Utf8Locale, OnlyLoadableUtf8Names) {
    struct Case {
        const char* name;
        bool utf8;
    } cases[] = {
        {"C.UTF-8", true},       {"C.utf8", true},          {"C", false},           {"POSIX", false},
        {"", false},             {"xx_XX.UTF-8", false},    {"../../tmp/C.UTF-8", false},
        {"C.UTF-8 extra", false}, {"C.UTF-8;reboot", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(os::is_utf8_locale(c.name), c.utf8) << c.name;
}

// A value that is not UTF-8 is dropped, and LANG=C.UTF-8 is added when none of LANG, LC_ALL and
// LC_CTYPE is left to settle the character set. With LANG=C.utf8 and LC_ALL=C, for example, LC_ALL
// goes and LANG stays as it was spelled. LC_MESSAGES passes if it is UTF-8 but does not settle the
// matter, so LANG is still added.
TEST(Utf8Locale, DialogVariablesAlwaysSettleOnUtf8) {
    using Vars = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Vars given;
        std::vector<std::string> passed;
    } cases[] = {
        {"nothing set", {}, {"LANG=C.UTF-8"}},
        {"LANG UTF-8", {{"LANG", "C.UTF-8"}}, {"LANG=C.UTF-8"}},
        {"LANG C", {{"LANG", "C"}}, {"LANG=C.UTF-8"}},
        {"LANG not installed", {{"LANG", "xx_XX.UTF-8"}}, {"LANG=C.UTF-8"}},
        {"LC_ALL C over a UTF-8 LANG", {{"LANG", "C.utf8"}, {"LC_ALL", "C"}}, {"LANG=C.utf8"}},
        {"LC_ALL UTF-8 settles it", {{"LANG", "POSIX"}, {"LC_ALL", "C.UTF-8"}}, {"LC_ALL=C.UTF-8"}},
        {"LC_CTYPE UTF-8 settles it", {{"LC_CTYPE", "C.UTF-8"}}, {"LC_CTYPE=C.UTF-8"}},
        {"LC_CTYPE C dropped", {{"LANG", "C.UTF-8"}, {"LC_CTYPE", "C"}}, {"LANG=C.UTF-8"}},
        {"LC_MESSAGES alone does not", {{"LC_MESSAGES", "C.UTF-8"}}, {"LANG=C.UTF-8", "LC_MESSAGES=C.UTF-8"}},
        {"LC_MESSAGES C dropped", {{"LANG", "C.utf8"}, {"LC_MESSAGES", "C"}}, {"LANG=C.utf8"}},
        {"all UTF-8 kept",
         {{"LANG", "C.utf8"}, {"LC_ALL", "C.UTF-8"}, {"LC_CTYPE", "C.UTF-8"}, {"LC_MESSAGES", "C.UTF-8"}},
         {"LANG=C.utf8", "LC_ALL=C.UTF-8", "LC_CTYPE=C.UTF-8", "LC_MESSAGES=C.UTF-8"}},
    };
    for (const Case& c : cases) {
        // The lookup gives an empty string for an unset name, so unset and empty look alike to the
        // function under test. The result is compared as a vector, so its order counts too: LANG,
        // LC_ALL, LC_CTYPE, LC_MESSAGES.
        const auto passed = os::utf8_locale_variables([&](const char* name) {
            const auto found = c.given.find(name);
            return found == c.given.end() ? std::string() : found->second;
        });
        EXPECT_EQ(passed, c.passed) << c.what;
    }
}

TEST(Utf8Locale, OwnerLocaleIsTheFirstUtf8OneOfTheSystemFiles) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the locale files count only when root owns them";
    ct::test::TempDir scratch("ct-locale", 0755);
    const fs::path missing = scratch.path() / "missing";
    // The chmod after the write sets the exact bits whatever the umask is; a umask of 022 would
    // otherwise turn the 0666 of the writable file into 0644.
    auto file = [&](const char* name, const char* text, mode_t mode = 0644) {
        const fs::path path = scratch.path() / name;
        ct::test::write_text(path, text, mode);
        ::chmod(path.c_str(), mode);
        return path;
    };
    // LANG is set twice here, and the later line, with its export and its quotes, is the one that
    // must count.
    const fs::path utf8 = file("utf8", "# set by the installer\nLANG=C\nexport LANG=\"C.UTF-8\"\n");
    const fs::path conf = file("conf", "LANG=C.utf8\n");
    const fs::path plain = file("plain", "LANG=C\n");
    const fs::path absent = file("absent", "LANG=xx_XX.UTF-8\n");
    const fs::path writable = file("writable", "LANG=C.UTF-8\n", 0666);
    const fs::path injected = file("injected", "LANG=$(reboot)\n");
    struct Case {
        const char* what;
        fs::path default_locale;
        fs::path locale_conf;
        std::string lang;
    } cases[] = {
        {"neither file", missing, missing, "C.UTF-8"},
        {"/etc/default/locale first", utf8, conf, "C.UTF-8"},
        {"/etc/locale.conf when the first sets none", missing, conf, "C.utf8"},
        {"a non-UTF-8 first", plain, conf, "C.utf8"},
        {"a locale not installed", absent, missing, "C.UTF-8"},
        {"a file anyone may write", writable, missing, "C.UTF-8"},
        {"a value that is no locale name", injected, missing, "C.UTF-8"},
        {"only non-UTF-8 ones", plain, plain, "C.UTF-8"},
    };
    // The two paths are tried in order and C.UTF-8 is the answer when neither gives a usable name.
    // In the second row conf holds C.utf8, so getting C.UTF-8 proves that the first file was read
    // and preferred.
    for (const Case& c : cases) {
        LaunchSources sources;
        sources.locale_file = c.default_locale;
        sources.locale_conf = c.locale_conf;
        EXPECT_EQ(owner_locale(sources), c.lang) << c.what;
    }
}

}  // namespace
}  // namespace ct::platform
