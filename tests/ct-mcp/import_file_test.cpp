// Importing a secret file: the checks before the owner is asked, what the owner is shown, and
// that exactly the file shown is read.
#include "ct-mcp/tools/import_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ct-i18n/language.hpp"
#include "session_support.hpp"
#include "support/staged_root.hpp"

namespace ct::mcp {
namespace {

namespace fs = std::filesystem;
using ct::test::run_on;

// Points HOME and the current folder at temporary directories for one test. Both belong to the
// whole process, so tests using this must not run in parallel threads.
struct ImportBench {
    ImportBench() {
        ct::i18n::set_language("en");
        // The value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("HOME"))
            old_home = old;
        ::setenv("HOME", home.path().c_str(), 1);
        old_cwd = fs::current_path();
        fs::current_path(cwd.path());
    }
    // This body runs before the members are destroyed, so the process has left the temporary
    // folder by the time its object goes away.
    ~ImportBench() {
        fs::current_path(old_cwd);
        if (old_home)
            ::setenv("HOME", old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next import.
    void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
    // "text" or "error: …", with the dialog answering `confirm` and recording its message.
    std::string import(const std::string& path, bool confirm = true) {
        const ConfirmationDialog dialog = [this, confirm](std::string_view message, std::string_view label) {
            messages.push_back(std::string(message) + "|" + std::string(label));
            // An empty std::function throws when called. The hook runs after the message is
            // recorded and before the answer, which is the gap between showing a file and reading
            // it.
            if (before_read)
                before_read();
            return confirm;
        };
        const std::string target = "api/x";
        auto result = run_on(io, import_secret_file(path, target, dialog));
        return result ? std::string(result->text.view()) : "error: " + result.error().message;
    }

    boost::asio::io_context io;
    ct::test::TempDir home{"ct-ihome"};
    ct::test::TempDir cwd{"ct-icwd"};
    // Empty means HOME was not set, which differs from set to an empty string.
    std::optional<std::string> old_home;
    fs::path old_cwd;
    // Grows by one for each dialog across all imports, so an unchanged size proves the owner was
    // not asked.
    std::vector<std::string> messages;
    std::function<void()> before_read;
};

TEST(ImportFile, SizeLimitsAndPathForms) {
    ImportBench bench;
    const fs::path home = bench.home.path();
    // Read back from the system, since it may differ from the path given if that one runs through
    // a symlink.
    const fs::path cwd = fs::current_path();
    bench.write(home / "k", std::string(65536, 'a'));
    EXPECT_EQ(bench.import("~/k"), std::string(65536, 'a'));
    ASSERT_EQ(bench.messages.size(), 1u);
    EXPECT_EQ(bench.messages[0], "An AI agent wants to import a secret from this file:\n\n" + (home / "k").string() +
                                     "\n\nSave as credential: api/x|Allow import");
    // The limit is 64 * 1024 = 65536 bytes: exactly that many passed above, one more is refused
    // before any dialog.
    bench.write(home / "big", std::string(65537, 'a'));
    EXPECT_EQ(bench.import("~/big"), "error: File too large (over 64KB): " + (home / "big").string());
    EXPECT_EQ(bench.messages.size(), 1u);
    // "~\k" names a file in the current folder.
    bench.write(cwd / "~\\k", "local");
    EXPECT_EQ(bench.import("~\\k"), "local");
    EXPECT_EQ(bench.import("missing"), "error: File not found: " + (cwd / "missing").string());
    fs::create_directory(cwd / "dir");
    EXPECT_EQ(bench.import("dir"), "error: Not a regular file: " + (cwd / "dir").string());
    // The literal is split because "b" is a hex digit and would join the escape. The invalid byte
    // is replaced by U+FFFD, written EF BF BD in UTF-8, and the import still succeeds.
    bench.write(cwd / "bad", std::string("a\xff" "b"));
    EXPECT_EQ(bench.import("bad"), "a\xEF\xBF\xBD" "b");
}

TEST(ImportFile, TheOwnerSeesExactlyTheFileThatIsRead) {
    ImportBench bench;
    const fs::path home = bench.home.path();
    const fs::path cwd = fs::current_path();
    // A control character, a right-to-left override and a byte that is not UTF-8 could each make
    // the shown path differ from the real one. The files exist, so absence is not the cause.
    for (const std::string& name : {std::string("a\tb"), std::string("a\u202Eb"), std::string("a\xff")}) {
        bench.write(cwd / name, "s");
        EXPECT_EQ(bench.import(name), "error: File path contains invalid characters") << name;
    }
    EXPECT_TRUE(bench.messages.empty());

    bench.write(home / "k", "key");
    fs::create_symlink(home / "k", home / "notes.txt");
    EXPECT_EQ(bench.import("~/notes.txt"), "key");
    ASSERT_EQ(bench.messages.size(), 1u);
    EXPECT_NE(bench.messages[0].find((home / "notes.txt").string() + " \u2192 " + (home / "k").string()),
              std::string::npos)
        << bench.messages[0];

    // Declined: the file is never opened (a FIFO there would hang an open).
    EXPECT_EQ(bench.import("~/k", false), "error: The user declined the file import.");

    // Replaced between the dialog and the read: not read.
    bench.write(home / "swap", "old");
    // The rename puts a different file under the same path, where writing into the old one would
    // have kept its identity.
    bench.before_read = [&] {
        std::ofstream(home / "swap.new") << "new";
        fs::rename(home / "swap.new", home / "swap");
    };
    EXPECT_EQ(bench.import("~/swap"), "error: File not found: " + (home / "swap").string());
}

}  // namespace
}  // namespace ct::mcp
