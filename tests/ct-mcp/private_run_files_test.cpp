// Private run files on real folders of a temporary HOME: the folder checks, the file names
// and modes, removal at lock, and the sweep of files whose writer is gone.
#include "ct-mcp/run_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "support/staged_root.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

namespace fs = std::filesystem;
namespace platform_os = ct::platform::os;

using ct::test::TempHome;

// Reads in binary so the bytes compare exactly. A file that cannot be opened yields an empty
// string, not an error.
std::string private_run_files_read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports on the name itself, so a link shows its own mode and not its target's. The mask
// 07777 keeps the set-id and sticky bits, so a comparison with 0600u also fails if one of those is
// set. When lstat fails, the zeroed st gives 0 beside the recorded failure.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Process id 77 with start stamp 900, which file names carry as the prefix "77.900-".
const RunFileWriter kWriter{77, 900};

TEST(PrivateRunFiles, FilesAreWrittenOnlyWhileAllowedAndGoAtRemoval) {
    TempHome home;
    // Removal also shuts writing off, so the test starts from the locked state whatever an earlier
    // test in this process left behind.
    remove_private_run_files();
    auto refused = write_private_run_file(kWriter, "label", "key", "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Credential session is locked");

    allow_private_run_files();
    auto first = write_private_run_file(kWriter, "0a1b2c3d4e5f-openai-work key", "sh", "export A=1\n");
    ASSERT_TRUE(first.ok()) << first.error().message;
    const fs::path path(*first);
    EXPECT_EQ(path.parent_path(), home.run());
    // The name is built from pid.start, the label, 16 hex digits and the extension. The space in
    // the label has become an underscore, while its dashes stay.
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex(R"(77\.900-0a1b2c3d4e5f-openai-work_key-[0-9a-f]{16}\.sh)")))
        << path;
    EXPECT_EQ(private_run_files_read_file(path), "export A=1\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(home.path() / ".corsanth"), 0700u);
    EXPECT_EQ(mode_of(home.run()), 0700u);
    // Writer, label and extension repeat those of the first file, so only the hex digits can keep
    // the two paths apart. Empty content is accepted as well.
    auto second = write_private_run_file(kWriter, "0a1b2c3d4e5f-openai-work key", "sh", "");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*first, *second);

    // A listed name that now holds another file is left alone.
    auto third = write_private_run_file(kWriter, "swapped", "key", "k");
    ASSERT_TRUE(third.ok());
    // Made while the first still exists, so it cannot take over its inode number.
    std::ofstream(home.run() / "9.tmp") << "other";
    // The rename puts a different inode under a path that the writer still has listed. Removal by
    // name alone would delete it, so the content "other" must still be readable afterwards.
    fs::rename(home.run() / "9.tmp", *third);

    remove_private_run_files();
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_FALSE(fs::exists(*second));
    EXPECT_EQ(private_run_files_read_file(*third), "other");
    // Removal shuts the gate again: a write now needs another allow_private_run_files call first.
    auto after = write_private_run_file(kWriter, "label", "key", "x");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message, "Credential session is locked");
}

TEST(PrivateRunFiles, KeyFilesAndLabels) {
    TempHome home;
    allow_private_run_files();
    auto path = write_private_key_file("0a1b2c3d4e5f", "api", "x", std::nullopt, ct::base::SecretString("sk-1"));
    ASSERT_TRUE(path.ok()) << path.error().message;
    const std::string name = fs::path(*path).filename().string();
    // The label joins the arguments with dashes, and the absent fourth one appears as "value". No
    // writer is passed here, so the pattern takes any pid and start stamp.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d+\.\d+-0a1b2c3d4e5f-api-x-value-[0-9a-f]{16}\.key)"))) << name;
    EXPECT_EQ(private_run_files_read_file(*path), "sk-1");

    EXPECT_EQ(sanitize_file_label(std::string(150, 'a')), std::string(100, 'a'));
    // The two UTF-8 bytes of the accented letter become one underscore, not two.
    EXPECT_EQ(sanitize_file_label("caf\u00e9-1"), "caf_-1");
    // The limit of 100 counts replaced characters: 99 letters plus one underscore fill it, and
    // "zz" is dropped.
    EXPECT_EQ(sanitize_file_label(std::string(99, 'a') + "\u00e9zz"), std::string(99, 'a') + "_");
}

TEST(PrivateRunFiles, UnsafeFoldersAreRefusedAndLeftAsTheyAre) {
    TempHome home;
    allow_private_run_files();
    const fs::path corsanth = home.path() / ".corsanth";
    // An ASSERT inside this lambda leaves only the lambda, so the steps after a failed call still
    // run.
    auto expect_refused = [&](const char* what) {
        auto written = write_private_run_file(kWriter, "l", "key", "x");
        ASSERT_FALSE(written.ok()) << what;
        EXPECT_EQ(written.error().message, "private directory owner/DACL/reparse check failed") << what;
    };
    fs::create_directory(corsanth);
    ::chmod(corsanth.c_str(), 0755);
    expect_refused("open .corsanth");
    // The refusal must not tighten the mode or go on to create run below the folder.
    EXPECT_EQ(mode_of(corsanth), 0755u);
    EXPECT_FALSE(fs::exists(corsanth / "run"));
    fs::remove(corsanth);

    ct::test::TempDir elsewhere("ct-elsewhere");
    fs::create_directory_symlink(elsewhere.path(), corsanth);
    // The link leads to a real folder, so a check that followed it would look at the wrong object.
    // The link has to survive, and nothing may be created on its far side.
    expect_refused("linked .corsanth");
    EXPECT_TRUE(fs::is_symlink(corsanth));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "run"));
    fs::remove(corsanth);

    // Giving a folder to another user needs root, so other users skip this case. Both modes are
    // set to 0700 first, which leaves the owner as the one thing to object to.
    if (::geteuid() == 0) {
        fs::create_directories(home.run());
        ::chmod(corsanth.c_str(), 0700);
        ::chmod(home.run().c_str(), 0700);
        ASSERT_EQ(::chown(home.run().c_str(), 65534, 65534), 0);
        expect_refused("run of another owner");
        ASSERT_EQ(::chown(home.run().c_str(), 0, 0), 0);
    }

    const char* old = std::getenv("HOME");
    // The value is copied because the pointer from getenv may not stay valid once the environment
    // changes.
    const std::string saved = old ? old : "";
    ::unsetenv("HOME");
    auto missing = write_private_run_file(kWriter, "l", "key", "x");
    ::setenv("HOME", saved.c_str(), 1);
    // HOME is put back before this check, since a failing ASSERT returns at once and would leave
    // later tests without it.
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "HOME is missing");
}

TEST(PrivateRunFiles, TheSweepRemovesOnlyOwnerOnlyFilesOfGoneWriters) {
    TempHome home;
    auto dir = platform_os::open_private_run_dir(home.path());
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    const fs::path run = home.run();
    // The mode is set after creation because the umask has a say in the mode a new file gets.
    auto file = [&](const std::string& name, mode_t mode) {
        std::ofstream(run / name) << "k";
        ::chmod((run / name).c_str(), mode);
    };
    // Of these nine entries only the .key and .sh files with mode 0600 and a gone writer, a and b,
    // may go. The others stay: another extension, a group-readable mode, a living writer, a name
    // without pid and stamp, a FIFO, a folder and a link.
    file("77.900-a-0000000000000001.key", 0600);
    file("77.900-b-0000000000000002.sh", 0600);
    file("77.900-c-0000000000000003.ps1", 0600);
    file("77.900-g-0000000000000004.key", 0640);
    file("78.5-live-0000000000000005.key", 0600);
    file("notes.key", 0600);
    ASSERT_EQ(::mkfifo((run / "77.900-d.key").c_str(), 0600), 0);
    fs::create_directory(run / "77.900-e.key");
    ct::test::TempDir target("ct-target");
    std::ofstream(target.path() / "victim") << "v";
    fs::create_symlink(target.path() / "victim", run / "77.900-f.key");

    std::set<std::pair<std::uint32_t, std::uint64_t>> asked;
    // Stands in for the process check: pid 78 lives and every other pid is gone. It records its
    // questions, so the test can see that "78.5-live" was read as pid 78 with stamp 5.
    const platform_os::WriterProbe probe = [&](std::uint32_t pid, std::uint64_t start) {
        asked.insert({pid, start});
        return pid == 78 ? platform_os::WriterState::alive : platform_os::WriterState::gone;
    };
    ASSERT_TRUE(platform_os::sweep_stale_run_files(*dir, probe).ok());
    // Collected in a set because directory iteration has no fixed order.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(run))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"77.900-c-0000000000000003.ps1", "77.900-g-0000000000000004.key",
                                           "78.5-live-0000000000000005.key", "notes.key", "77.900-d.key",
                                           "77.900-e.key", "77.900-f.key"}));
    // The sweep must not reach through the link to its target.
    EXPECT_TRUE(fs::exists(target.path() / "victim"));
    EXPECT_TRUE(asked.count({78, 5}));

    // The real probe: this process is alive with its own stamp, so its file stays.
    auto me = current_run_file_writer();
    ASSERT_TRUE(me.ok());
    const std::string mine = std::to_string(me->pid) + "." + std::to_string(me->start) + "-m-0000000000000006.key";
    file(mine, 0600);
    cleanup_stale_run_files();
    EXPECT_TRUE(fs::exists(run / mine));
}

}  // namespace
}  // namespace ct::mcp
