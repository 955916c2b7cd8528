// helper.toml's approval table: the defaults, the shape and range rules, the
// file's trust and size, and the choice of approval route.
#include "ct-remote/config/approval_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ct-vault/temp_dir.hpp"

namespace ct::remote {
namespace {

// Folds a result into one text, so that a table can expect success and failure in the same column
// and an error without a code still shows up as a mismatch.
template <class T>
std::string config_code(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().code.value_or("(no code)");
}

// Shared by the tests of a missing file and of documents without an approval table, which must
// both end in the same values. A default changed in the code has to be changed here too, and 43200
// also appears in the creation tests as the unlock lifetime.
void expect_defaults(const ApprovalConfig& config) {
    EXPECT_EQ(config.prefer, ApprovalPreference::automatic);
    EXPECT_EQ(config.wait_in_call_s, 60u);
    EXPECT_EQ(config.wait_tool_max_s, 600u);
    EXPECT_EQ(config.default_exp_s, 600u);
    EXPECT_EQ(config.http_wait_s, 540u);
    EXPECT_EQ(config.stop_hook_max_blocks, 3u);
    EXPECT_EQ(config.progress_interval_s, 15u);
    EXPECT_EQ(config.unlock_ttl_s, 43200u);
    EXPECT_TRUE(config.classes.empty());
}

// The folder is new and nothing is written to it, so the path does not exist. That is a success
// with defaults, whereas something unsuitable at the path is an error, as the tests on folders and
// links show.
TEST(ApprovalConfig, AMissingFileGivesTheDefaults) {
    ct::vault::testing::TempDir dir;
    const auto config = load_approval_config_from(dir / "helper.toml");
    ASSERT_TRUE(config.ok());
    expect_defaults(config.value());
}

TEST(ApprovalConfig, AnEmptyDocumentOrOnlyOtherTablesGiveTheDefaults) {
    // Tables other than `approval` are skipped whatever they hold, so other settings can share the
    // file. Inside the approval table the rule is the opposite: an unknown key such as
    // `wait_in_calls` is refused.
    for (const char* text : {"", "\n# nothing\n", "[relay]\nurl = \"x\"\n[other.deep]\nk = 1\ntop = true\n"}) {
        const auto config = load_approval_config_file(text);
        ASSERT_TRUE(config.ok()) << text;
        expect_defaults(config.value());
    }
}

// Several values sit on the edge of their range: 0 and 86400 for the waits, 1 for the default
// lifetime, 100 for the hook blocks. The progress interval of 100000 is accepted, so the ceiling
// of a day that limits the waits does not apply to it. The two classes write their match once as
// an inline table and once as a sub-table, which TOML attaches to the latest `[[approval.class]]`
// entry.
TEST(ApprovalConfig, EveryKeyAndClassIsRead) {
    const auto config = load_approval_config_file(R"([approval]
prefer = "remote"
wait_in_call_s = 0
wait_tool_max_s = 86400
default_exp_s = 1
http_wait_s = 30
stop_hook_max_blocks = 100
progress_interval_s = 100000
unlock_ttl_s = 60

[[approval.class]]
name = "prod"
exp_s = 300
match = { credential = "prod/*" }

[[approval.class]]
name = "gw"
exp_s = 86400
[approval.class.match]
host = "Gateway-Host"
credential = "**"
)");
    ASSERT_TRUE(config.ok()) << config_code(config);
    const ApprovalConfig& c = config.value();
    EXPECT_EQ(c.prefer, ApprovalPreference::remote);
    EXPECT_EQ(c.wait_in_call_s, 0u);
    EXPECT_EQ(c.wait_tool_max_s, 86400u);
    EXPECT_EQ(c.default_exp_s, 1u);
    EXPECT_EQ(c.http_wait_s, 30u);
    EXPECT_EQ(c.stop_hook_max_blocks, 100u);
    EXPECT_EQ(c.progress_interval_s, 100000u);
    EXPECT_EQ(c.unlock_ttl_s, 60u);
    // Stops the test on a wrong count, since the lines below index both entries.
    ASSERT_EQ(c.classes.size(), 2u);
    EXPECT_EQ(c.classes[0].name, "prod");
    EXPECT_EQ(c.classes[0].exp_s, 300u);
    EXPECT_EQ(c.classes[0].match.credential, "prod/*");
    // A criterion left out of the file stays unset instead of becoming an empty text, and the
    // matcher relies on that to leave it open.
    EXPECT_FALSE(c.classes[0].match.host.has_value());
    EXPECT_EQ(c.classes[1].name, "gw");
    EXPECT_EQ(c.classes[1].match.host, "Gateway-Host");
    EXPECT_EQ(c.classes[1].match.credential, "**");
}

// Two codes split the failures. Syntax, wrong types, unknown or missing keys and top-level values
// out of range give `invalid_approval_config`. A class that is well formed but breaks a class rule
// gives `invalid_approval_class`: a repeated or empty name, an empty match, or a lifetime outside
// 1 to 86400. A class lifetime of -300 still counts as a wrong shape, while 0 and 86401 count as
// class errors.
TEST(ApprovalConfig, ShapeRangeAndClassRulesGiveTheirCodes) {
    // A valid class used twice: alone it must load, and with a second class of the same name
    // appended it must fail. The failure therefore comes from the repeated name.
    const std::string one_class =
        "[approval]\n[[approval.class]]\nname = \"a\"\nexp_s = 300\nmatch = { "
        "host = \"h\" }\n";
    struct Case {
        std::string text;
        const char* code;
    };
    // 4294967296 is 2^32, which would turn into 0 if it were narrowed to 32 bits before the range
    // check, and 0 could then pass. The byte `\xff` can't occur in UTF-8, which TOML requires. The
    // preference names are compared exactly, so `Remote` is refused.
    const std::vector<Case> cases = {
        {"[approval]\nprefer = \"Remote\"\n", "invalid_approval_config"},
        {"[approval]\nprefer = \"always\"\n", "invalid_approval_config"},
        {"[approval]\nprefer = 1\n", "invalid_approval_config"},
        {"[approval]\nwait_in_calls = 1\n", "invalid_approval_config"},
        {"[approval]\n[[approval.class]]\nname = \"a\"\nexp_s = 300\nmatch = { "
         "host = \"h\" }\nextra = 1\n",
         "invalid_approval_config"},
        {"[approval]\n[[approval.class]]\nname = \"a\"\nexp_s = 300\nmatch = { "
         "host = \"h\", port = 1 }\n",
         "invalid_approval_config"},
        {"[approval]\nwait_in_call_s = -1\n", "invalid_approval_config"},
        {"[approval]\nwait_in_call_s = 1.5\n", "invalid_approval_config"},
        {"[approval]\nwait_in_call_s = \"60\"\n", "invalid_approval_config"},
        {"[approval]\nwait_in_call_s = 86401\n", "invalid_approval_config"},
        {"[approval]\nwait_tool_max_s = 86401\n", "invalid_approval_config"},
        {"[approval]\nhttp_wait_s = 86401\n", "invalid_approval_config"},
        {"[approval]\n[[approval.class]]\nname = \"a\"\nmatch = { host = \"h\" "
         "}\n",
         "invalid_approval_config"},
        {"[approval]\n[[approval.class]]\nexp_s = 1\nmatch = { host = \"h\" }\n", "invalid_approval_config"},
        {"[approval]\n[[approval.class]]\nname = \"a\"\nexp_s = 1\n", "invalid_approval_config"},
        {"[approval]\n[[approval.class]]\nname = \"a\"\nexp_s = -300\nmatch = { "
         "host = \"h\" }\n",
         "invalid_approval_config"},
        {"[approval]\nclass = 3\n", "invalid_approval_config"},
        {"approval = 3\n", "invalid_approval_config"},
        {"[approval]\nstop_hook_max_blocks = 101\n", "invalid_approval_config"},
        {"[approval]\nstop_hook_max_blocks = 4294967296\n", "invalid_approval_config"},
        {"[approval]\nprogress_interval_s = 0\n", "invalid_approval_config"},
        {"[approval]\ndefault_exp_s = 0\n", "invalid_approval_config"},
        {"[approval]\ndefault_exp_s = 86401\n", "invalid_approval_config"},
        {"[approval]\nunlock_ttl_s = 0\n", "invalid_approval_config"},
        {"[approval\n", "invalid_approval_config"},
        {"[approval]\nprefer = \"auto\"\nprefer = \"local\"\n", "invalid_approval_config"},
        {"[approval]\nprefer = \"\xff\"\n", "invalid_approval_config"},
        {one_class + "[[approval.class]]\nname = \"a\"\nexp_s = 300\nmatch = { "
                     "host = \"g\" }\n",
         "invalid_approval_class"},
        {"[approval]\n[[approval.class]]\nname = \"a\"\nexp_s = 86401\nmatch = { "
         "host = \"h\" }\n",
         "invalid_approval_class"},
        {"[approval]\n[[approval.class]]\nname = \"a\"\nexp_s = 0\nmatch = { "
         "host = \"h\" }\n",
         "invalid_approval_class"},
        {"[approval]\n[[approval.class]]\nname = \"a\"\nexp_s = 300\nmatch = "
         "{}\n",
         "invalid_approval_class"},
        {"[approval]\n[[approval.class]]\nname = \"\"\nexp_s = 300\nmatch = { "
         "host = \"h\" }\n",
         "invalid_approval_class"},
        {"[approval]\nwait_in_call_s = 0\nstop_hook_max_blocks = 100\n", "ok"},
        {one_class, "ok"},
    };
    for (const Case& c : cases) {
        const std::string expected = c.code;
        const auto config = load_approval_config_file(c.text);
        EXPECT_EQ(config_code(config), expected) << c.text;
        // Only a failed result has an error to look at. Its message must equal the code, so the
        // parser's wording, which may quote the file, does not reach the caller.
        if (!config.ok()) {
            EXPECT_EQ(config.error().message, expected) << "the reader's text stays inside: " << c.text;
        }
    }
}

// helper.toml written into a fresh private folder.
struct ConfigFolder {
    // The default mode lets only the owner write, which the loader accepts for a root-owned file.
    // Tests of the trust rule pass a wider mode.
    std::filesystem::path write(std::string_view content, mode_t mode = 0644) {
        return dir_.write("helper.toml", content, mode);
    }
    // The paths returned by `write` lie in this folder, so the object has to stay in scope while
    // they are used.
    ct::vault::testing::TempDir dir_;
};

// The limit is inclusive: a file of exactly `kApprovalConfigLimit` bytes loads, and one more byte
// refuses it.
TEST(ApprovalConfig, ARootOwnedFileIsReadUpToItsLimit) {
    ConfigFolder folder;
    // A file made here belongs to the user running the test. Under another user the loader would
    // refuse it for its owner, and the size rule would not be reached.
    ASSERT_EQ(::geteuid(), 0u) << "the file rule needs a root-owned file";
    // The head ends in `#`, so the filler after it is a TOML comment and the document stays valid
    // at any length.
    const std::string head = "[approval]\nwait_in_call_s = 7\n#";
    // The one byte taken off leaves room for the closing newline, which brings the total to the
    // limit exactly.
    std::string text = head + std::string(kApprovalConfigLimit - head.size() - 1, 'x') + "\n";
    ASSERT_EQ(text.size(), kApprovalConfigLimit);
    const auto at_limit = load_approval_config_from(folder.write(text));
    ASSERT_TRUE(at_limit.ok()) << config_code(at_limit);
    EXPECT_EQ(at_limit.value().wait_in_call_s, 7u);

    // The extra byte goes in before the newline and so into the comment. The document is still
    // valid TOML, which leaves the size as the only reason to refuse it.
    text.insert(text.size() - 1, "x");
    EXPECT_EQ(config_code(load_approval_config_from(folder.write(text))), "invalid_approval_config");
}

TEST(ApprovalConfig, AFileAnyoneButRootCouldChangeIsUntrusted) {
    ConfigFolder folder;
    ASSERT_EQ(::geteuid(), 0u) << "chown needs root";
    const std::string text = "[approval]\nwait_in_call_s = 7\n";
    // 0664 adds write permission for the group and 0646 for everyone else. Either one alone is
    // enough for a refusal, although the content is valid.
    EXPECT_EQ(config_code(load_approval_config_from(folder.write(text, 0664))), "untrusted_approval_config");
    EXPECT_EQ(config_code(load_approval_config_from(folder.write(text, 0646))), "untrusted_approval_config");

    // The mode is the accepted one here, so after the `chown` only the foreign owner can cause the
    // refusal.
    const auto owned = folder.write(text, 0644);
    ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    EXPECT_EQ(config_code(load_approval_config_from(owned)), "untrusted_approval_config");
}

// Only a path with nothing at it may fall back to the defaults. If a folder or link did so too,
// configured limits would be dropped without any error.
TEST(ApprovalConfig, AFolderOrALinkAtThePathIsUntrustedNotTheDefaults) {
    ConfigFolder folder;
    std::filesystem::create_directory(folder.dir_ / "helper.toml");
    EXPECT_EQ(config_code(load_approval_config_from(folder.dir_ / "helper.toml")), "untrusted_approval_config");

    // The target has valid content and an accepted mode, so this case is about the link itself:
    // the loader must not follow it and judge the target instead.
    const auto target = folder.dir_.write("real.toml", "[approval]\n", 0644);
    std::filesystem::create_symlink(target, folder.dir_ / "linked.toml");
    EXPECT_EQ(config_code(load_approval_config_from(folder.dir_ / "linked.toml")), "untrusted_approval_config");

    // A dangling link is not a missing file either.
    std::filesystem::create_symlink(folder.dir_ / "nowhere", folder.dir_ / "dangling.toml");
    // A check that follows links would report this path as not existing and hand out the defaults,
    // so the loader has to notice the link itself.
    EXPECT_EQ(config_code(load_approval_config_from(folder.dir_ / "dangling.toml")), "untrusted_approval_config");
}

// Grants win over everything, even a preference for remote. Without them the local route is taken
// if it is available and remote is not preferred. Everything else needs an approver. Preferring
// remote without one gives `no_approver` although local approval is available, while preferring
// local where it is unavailable still goes remote.
TEST(ApprovalConfig, RoutesFollowGrantsThenLocalThenRemote) {
    using Kind = ApprovalRoute::Kind;
    const std::vector<std::string> one_grant{"grant-1"};
    struct Case {
        bool grants;
        bool local;
        ApprovalPreference prefer;
        bool approver;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {true, true, ApprovalPreference::remote, true, Kind::by_grant},
        {false, true, ApprovalPreference::automatic, true, Kind::local},
        {false, true, ApprovalPreference::local, false, Kind::local},
        {false, true, ApprovalPreference::remote, true, Kind::remote},
        {false, true, ApprovalPreference::remote, false, Kind::no_approver},
        {false, false, ApprovalPreference::local, true, Kind::remote},
        {false, false, ApprovalPreference::automatic, false, Kind::no_approver},
    };
    for (const Case& c : cases) {
        const ApprovalRoute route = choose_approval_route(c.grants ? one_grant : std::vector<std::string>{},
                                                          c.local, c.prefer, c.approver);
        EXPECT_EQ(route.kind, c.kind);
        // The route carries the grants along, so a caller that gets `by_grant` has them at hand;
        // the other kinds come with an empty list.
        EXPECT_EQ(route.grants.size(), c.grants ? 1u : 0u);
    }
}

}  // namespace
}  // namespace ct::remote
