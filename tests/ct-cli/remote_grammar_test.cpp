// The remote command line's grammar over both tables of edge cases, and the usage texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/grammar.hpp"
#include "ct-cli/remote/usage.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::cli {
namespace {

namespace rc = remote_command;

// Feeds lists of words to the parser and compares a one-line description of the result with the
// expected text. A successful parse is described by command type and fields, a failed one by its
// message, so a single table can hold both kinds of case. Two large tables cover the commands, and
// smaller tests cover the Chinese messages and the usage texts. Nothing here runs a command:
// durations for grants and audits stay as typed, while those that become directive arguments are
// already in seconds.
class RemoteGrammar : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }
};
using RemoteUsage = RemoteGrammar;

// A dash marks an absent value, which keeps it apart from a present but empty one. A case whose
// real value is a single dash would look the same as an absent one.
std::string opt_text(const std::optional<std::string>& s) { return s ? *s : "-"; }

// An absent list shows as a dash and an empty one as nothing, so a missing --hosts cannot pass for
// an empty one.
std::string list_text(const std::optional<std::vector<std::string>>& l) {
    if (!l)
        return "-";
    std::string out;
    for (const auto& e : *l)
        out += (out.empty() ? "" : ",") + e;
    return out;
}

// A short description of the parsed command, or the error message.
std::string parsed_text(const Words& words) {
    // The parsed value must stay in a named variable, as both the error pointer and the invocation
    // reference below point into it.
    const auto parsed = parse_remote_args(words);
    if (const auto* error = std::get_if<CliError>(&parsed)) {
        // Checked here for each failure, so the tables need to give only the message.
        EXPECT_EQ(error->code, "invalid_argument");
        return error->message;
    }
    const RemoteInvocation& inv = std::get<RemoteInvocation>(parsed);
    std::string out = inv.json ? "json " : "";
    // std::visit needs an overload for every command type, so a new one has to be given a
    // description here before this compiles.
    struct Describe {
        std::string operator()(const rc::Help& c) const { return "Help " + c.command; }
        std::string operator()(const rc::RelayInstall& c) const {
            return "RelayInstall " + c.listen + " " + c.data + " " + c.public_url + " " + opt_text(c.root);
        }
        std::string operator()(const rc::RelayStatus& c) const { return "RelayStatus " + opt_text(c.public_url); }
        std::string operator()(const rc::RelaySetUrl& c) const { return "RelaySetUrl " + c.url; }
        std::string operator()(const rc::RelayRecover& c) const {
            return "RelayRecover " + c.account_id + " " + opt_text(c.public_url) + (c.software ? " software" : "");
        }
        std::string operator()(const rc::Pair& c) const { return "Pair " + opt_text(c.uri); }
        std::string operator()(const rc::PairResume&) const { return "PairResume"; }
        std::string operator()(const rc::DevicesList&) const { return "DevicesList"; }
        std::string operator()(const rc::DevicesRevoke& c) const { return "DevicesRevoke " + c.device; }
        std::string operator()(const rc::DevicesRename& c) const { return "DevicesRename " + c.device + " " + c.label; }
        std::string operator()(const rc::Approvals& c) const {
            return std::string("Approvals ") + (c.watch ? "watch " : "") + opt_text(c.on_approve);
        }
        // One type serves both approve and deny. A denial also prints its scope, which shows that
        // it is per_use although deny offers no --scope option.
        std::string operator()(const rc::Decide& c) const {
            return std::string(c.deny ? "Deny " : "Approve ") + c.approval_id + " " + c.scope + " " + opt_text(c.reason);
        }
        // The grant command, remote allow and remote unattended all end in this type. The words
        // "grant" and "unattended" in the description tell the three apart, and the remaining
        // fields show which limits each one filled in.
        std::string operator()(const rc::GrantIssue& c) const {
            const GrantSpec& s = c.spec;
            return "GrantIssue " + c.target + (c.unattended ? " unattended" : "") +
                   (c.from_grant_command ? " grant" : "") + " cred=" + opt_text(s.credential) +
                   " all=" + (s.all ? "1" : "0") + " until=" + opt_text(s.until) + " hosts=" + list_text(s.hosts) +
                   " methods=" + list_text(s.methods) + " paths=" + list_text(s.paths) + " agent=" +
                   opt_text(s.agent) + " budget=" +
                   (s.budget ? std::to_string(s.budget->calls) + "/" + std::string(records::enum_text(s.budget->per))
                             : "-");
        }
        std::string operator()(const rc::GrantList&) const { return "GrantList"; }
        std::string operator()(const rc::GrantRevoke& c) const { return "GrantRevoke " + c.jti; }
        // Arguments are shown as compact JSON, so the tables check the exact members and units
        // that a directive will carry.
        std::string operator()(const rc::Remote& c) const {
            return "Remote " + c.device + " " + std::string(records::enum_text(c.op)) + " " + test::compact(c.args);
        }
        std::string operator()(const rc::Status& c) const { return std::string("Status") + (c.summary ? " summary" : ""); }
        // The since value is still the typed text; turning it into a time happens after parsing.
        std::string operator()(const rc::Audit& c) const {
            return "Audit " + opt_text(c.device) + " " + opt_text(c.since) + " " + std::to_string(c.limit);
        }
    };
    return out + std::visit(Describe{}, inv.command);
}

// These messages recur in many rows. Keeping each in one place means a change of wording is made
// once, while rarer messages are spelled out in the tables.
constexpr char kCount[] = "Incorrect number of command arguments; see --help";
constexpr char kUnknown[] = "Unknown option; see --help";
// Stands for four faults at once: an empty word, one over 4096 bytes, an ASCII control character
// such as a tab, and U+0085.
constexpr char kBadText[] = "An argument is empty, too long or contains control characters";
constexpr char kRequired[] = "A required option is missing; see --help";
// Also expected for a plain HTTP address and for port 8443, not just for a path.
constexpr char kOrigin[] = "--public-url requires an HTTPS origin without a path";
constexpr char kLoopback[] = "The relay must listen on 127.0.0.1 with a nonzero port";
constexpr char kCredential[] = "--credential requires type/name";
const std::string kToken = "MFRGGZDFMZTWQ2LKNNWG23TPOA";

// Options are matched after --json has been taken out: in --scope --json per_use X the scope is
// per_use and X is the id. A value may start with one dash, so -x is a reason, but --x is read as
// an option and leaves --reason without its value. Repeating an option, or --json, is an error and
// the last one does not win.
TEST_F(RemoteGrammar, SimpleCommands) {
    // Lengths are tested on both sides of the limit. A 4096-byte extra word after status passes
    // the text check and fails on the argument count; at 4097 bytes the text check fails first.
    // Page sizes 0 and 201 are refused, 200 is accepted and is also the default, and +7 is read as
    // 7. Giving --on-approve turns on watching by itself. Help is answered even beside the unknown
    // option --bogus, and command names are case-sensitive, so Status is unknown.
    const std::pair<Words, std::string> cases[] = {
        {{"approve", "--scope", "--json", "per_use", "X"}, "json Approve X per_use -"},
        {{"approve", "A1", "--scope=remember:8h"}, "Approve A1 remember:8h -"},
        {{"approve", "A1", "--scope", "remember:2h"}, "Invalid approval scope"},
        {{"approve", "A1", "--reason", "x"}, kUnknown},
        {{"deny", "A1", "--reason", "-x"}, "Deny A1 per_use -x"},
        {{"deny", "A1", "--scope", "per_use"}, kUnknown},
        {{"deny", "A1", "--reason"}, "An option requires a value"},
        {{"deny", "A1", "--reason", "--x"}, "An option requires a value"},
        {{"deny", "A1", "--reason", "a", "--reason", "b"}, "An option cannot be repeated"},
        {{"deny", "A 1"}, "A single identifier is required"},
        {{"approvals", "--json", "--json"}, "--json cannot be repeated"},
        {{"approvals", "--on-approve", "cmd"}, "Approvals watch cmd"},
        {{"approvals", "--watch"}, "Approvals watch -"},
        {{"approvals", "--watch=1"}, kUnknown},
        {{"audit", "--remote", "--limit=0"}, "Page size must be 1–200"},
        {{"audit", "--remote", "--limit", "+7"}, "Audit - - 7"},
        {{"audit", "--remote", "--limit", "200"}, "Audit - - 200"},
        {{"audit", "--remote", "--limit", "201"}, "Page size must be 1–200"},
        {{"audit", "--remote", "--limit", "x"}, "Page size must be 1–200"},
        {{"audit", "--limit", "5"}, "Use audit --remote"},
        {{"audit", "x", "--remote"}, kCount},
        {{"audit", "--remote", "--since", "1H"}, "A duration requires a positive integer and s, m, h or d"},
        {{"audit", "--remote", "--device", "Phone", "--since", "2024-01-01T00:00Z"}, "Audit Phone 2024-01-01T00:00Z 200"},
        {{"pair", "--resume", "ct-pair://relay.test/" + kToken}, kCount},
        {{"pair"}, kCount},
        {{"pair", "--new", "--resume"}, "Choose a new pairing or resume"},
        {{"pair", "--new"}, "Pair -"},
        {{"pair", "--resume"}, "PairResume"},
        {{"pair", "ct-pair://relay.test/" + kToken}, "Pair ct-pair://relay.test/" + kToken},
        {{"pair", "relay.test/" + kToken}, "A ct-pair:// pairing URI is required"},
        {{"devices"}, "Usage: devices list|revoke <id>|rename <id> <label>"},
        {{"devices", "show"}, "Usage: devices list|revoke <id>|rename <id> <label>"},
        {{"devices", "list"}, "DevicesList"},
        {{"devices", "rename", "D1", "new label"}, "DevicesRename D1 new label"},
        {{"devices", "revoke", "D 1"}, "A single identifier is required"},
        {{"devices", "revoke"}, kCount},
        {{"status", "--summary=yes"}, kUnknown},
        {{"protection", "--summary"}, "Status summary"},
        {{"status", std::string(4096, 'x')}, kCount},
        {{"status", std::string(4097, 'x')}, kBadText},
        {{"status", "a\tb"}, kBadText},
        {{"status", "a\xC2\x85"}, kBadText},
        {{"status", ""}, kBadText},
        {{"deny", "A1", "--reason", std::string(4096, 'r')}, "Deny A1 per_use " + std::string(4096, 'r')},
        {{"deny", "A1", "--reason", std::string(4097, 'r')}, kBadText},
        {{"deny", "A1", "--reason", "a\tb"}, kBadText},
        {{"deny", "A1", "--reason", "a\xC2\x85"}, kBadText},
        {{"deny", "A1", "--reason="}, kBadText},
        {{"--json"}, "A command is required"},
        {{"Status"}, "Unknown remote command"},
        {{"relay", "install", "--bogus", "--help"}, "Help relay"},
        {{"grant", "--help"}, "Help grant"},
        {{"remote", "--help"}, "Help remote"},
        {{"--json", "protection", "-h"}, "json Help protection"},
    };
    for (const auto& [words, expected] : cases) {
        std::string shown;
        // Words are cut to 40 bytes for the failure message, so the cases of 4096 and 4097 bytes
        // do not flood the output.
        for (const auto& w : words)
            shown += w.substr(0, 40) + " ";
        EXPECT_EQ(parsed_text(words), expected) << shown;
    }
}

TEST_F(RemoteGrammar, RelayGrantAndDeviceActions) {
    // Defaults differ by command: remote allow gets until=1h unless --standing removes it, while
    // grant and unattended require --until. A bare unlock-ttl counts hours, so 8 becomes 8 x 3600
    // = 28800 and 90m becomes 90 x 60 = 5400. Class expiry includes both ends: 5s gives 5 and 7d
    // gives 7 x 86400 = 604800, but 4s and 8d fail. A device audit allows 1000 entries and
    // defaults to 100, unlike the 200 of audit --remote. After remote D grant revoke, the next
    // word is taken as the id even when it is --x.
    const std::pair<Words, std::string> cases[] = {
        {{"relay"}, "Usage: relay install|status|set-url|recover"},
        {{"relay", "restart"}, "Unknown relay operation"},
        {{"relay", "install", "--public-url", "https://relay.example.com"},
         "RelayInstall 127.0.0.1:8787 /var/lib/corsanth-relay-server https://relay.example.com -"},
        {{"relay", "install", "--public-url", "https://relay.example.com/", "--root", "/srv/stage"},
         "RelayInstall 127.0.0.1:8787 /var/lib/corsanth-relay-server https://relay.example.com/ /srv/stage"},
        {{"relay", "install", "--public-url", "https://relay.example.com:443"},
         "RelayInstall 127.0.0.1:8787 /var/lib/corsanth-relay-server https://relay.example.com:443 -"},
        {{"relay", "install", "--public-url", "https://relay.example.com:8443"}, kOrigin},
        {{"relay", "install", "--public-url", "https://relay.example.com/relay"}, kOrigin},
        {{"relay", "install", "--public-url", "http://127.0.0.1"}, kOrigin},
        {{"relay", "install"}, kRequired},
        {{"relay", "install", "--listen", "0.0.0.0:8787", "--public-url", "https://r.test"}, kLoopback},
        {{"relay", "install", "--listen", "127.0.0.1:0", "--public-url", "https://r.test"}, kLoopback},
        {{"relay", "install", "--listen", "localhost:8787", "--public-url", "https://r.test"},
         "--listen requires IP:port"},
        {{"relay", "install", "--listen", "[::1]:8787", "--public-url", "https://r.test"}, kLoopback},
        {{"relay", "install", "--listen", "127.0.0.1", "--public-url", "https://r.test"}, "--listen requires IP:port"},
        {{"relay", "install", "--data", "srv", "--public-url", "https://r.test"},
         "--data must be an absolute Linux path without .."},
        {{"relay", "install", "--root", "stage", "--public-url", "https://r.test"},
         "Paths must be absolute and cannot contain .."},
        {{"relay", "status"}, "RelayStatus -"},
        {{"relay", "status", "--public-url", "https://r.test:8443/x"}, "RelayStatus https://r.test:8443/x"},
        {{"relay", "set-url", "http://localhost"},
         "The relay URL requires HTTPS without user info, query or fragment; HTTP is allowed only for loopback IPs"},
        {{"relay", "set-url", "https://r.test"}, "RelaySetUrl https://r.test"},
        {{"relay", "recover", std::string(257, 'a')}, "Invalid account ID"},
        {{"relay", "recover", "acc 1"}, "Invalid account ID"},
        {{"relay", "recover", "acc", "--software"}, "RelayRecover acc - software"},
        {{"grant", "revoke-all"}, "Remote * revoke_all_grants {}"},
        {{"remote", "*", "revoke-all"}, "Remote * revoke_all_grants {}"},
        {{"grant", "list"}, "GrantList"},
        {{"grant", "list", "extra"}, kCount},
        {{"grant", "revoke"}, kCount},
        {{"grant", "revoke", "j1"}, "GrantRevoke j1"},
        {{"grant", "--to", "D", "--credential", "a/b", "--until", "1h"},
         "GrantIssue D grant cred=a/b all=0 until=1h hosts=- methods=- paths=- agent=- budget=-"},
        {{"grant", "--to", "D", "--credential", "a/b", "--until", "1h", "--hosts", "api.x,b.y", "--methods",
          "GET,POST", "--paths", "/v1,/v2", "--budget", "5/24h", "--agent", "claude"},
         "GrantIssue D grant cred=a/b all=0 until=1h hosts=api.x,b.y methods=GET,POST paths=/v1,/v2 agent=claude "
         "budget=5/24h"},
        {{"grant", "--credential", "a/b", "--until", "1h"}, kRequired},
        {{"grant", "--to", "D", "--credential", "a/b", "--until", "1h", "--all"}, kUnknown},
        {{"grant", "--to", "D", "--credential", "a/b"}, kRequired},
        {{"grant", "--to", "D", "--until", "1h"}, "Choose exactly one of --credential and --all"},
        {{"grant", "--to", "D", "--credential", "a/b", "--until", "1h", "--paths", "v1"},
         "Each --paths entry must start with /"},
        {{"grant", "--to", "D", "--credential", "a/b", "--until", "1h", "--budget", "0/1h"},
         "The budget call count must be positive"},
        {{"remote", "D", "allow", "--all"},
         "GrantIssue D cred=- all=1 until=1h hosts=- methods=- paths=- agent=- budget=-"},
        {{"remote", "D", "allow", "--all", "--standing"},
         "GrantIssue D cred=- all=1 until=- hosts=- methods=- paths=- agent=- budget=-"},
        {{"remote", "D", "allow", "--all", "--standing", "--until", "2h"}, "--standing and --until are mutually exclusive"},
        {{"remote", "D", "allow", "--credential", "a/b", "--all"}, "Choose exactly one of --credential and --all"},
        {{"remote", "D", "allow", "--credential", "a/b/c"}, kCredential},
        {{"remote", "D", "allow", "--credential", "/b"}, kCredential},
        {{"remote", "D", "allow", "--credential", "a/"}, kCredential},
        {{"remote", "D", "allow", "--all", "--budget", "1/1h"}, kUnknown},
        {{"remote", "D", "unattended", "--include-sensitive", "--until", "8h"},
         "GrantIssue D unattended cred=- all=1 until=8h hosts=- methods=- paths=- agent=- budget=-"},
        {{"remote", "D", "unattended", "--include-sensitive", "--until", "8h", "--credential", "a/b"},
         "unattended applies to all credentials on the executor"},
        {{"remote", "D", "unattended", "--include-sensitive"}, kRequired},
        {{"remote", "D", "unattended", "--until", "8h"}, "--include-sensitive is required"},
        {{"remote", "D", "unlock-ttl", "8"}, R"(Remote D set_unlock_ttl {"seconds":28800})"},
        {{"remote", "D", "unlock-ttl", "90m"}, R"(Remote D set_unlock_ttl {"seconds":5400})"},
        {{"remote", "D", "unlock-ttl", "0"}, "A duration requires a positive integer and s, m, h or d"},
        {{"remote", "D", "class", "build", "--exp", "4s"}, "Class expiration must be between 5 seconds and 7 days"},
        {{"remote", "D", "class", "build", "--exp", "8d"}, "Class expiration must be between 5 seconds and 7 days"},
        {{"remote", "D", "class", "build", "--exp", "7d"},
         R"(Remote D set_class {"exp_s":604800,"match":{},"name":"build"})"},
        {{"remote", "D", "class", "build", "--exp", "5s", "--host", "*.x", "--credential", "a/*"},
         R"(Remote D set_class {"exp_s":5,"match":{"credential":"a/*","host":"*.x"},"name":"build"})"},
        {{"remote", "D", "class", "build"}, kRequired},
        {{"remote", "D", "audit"}, R"(Remote D query_audit {"limit":100,"since_text":"24h"})"},
        {{"remote", "D", "audit", "--limit", "1000"}, R"(Remote D query_audit {"limit":1000,"since_text":"24h"})"},
        {{"remote", "D", "audit", "--limit", "1001"}, "--limit must be between 1 and 1000"},
        {{"remote", "D", "grant", "revoke", "--x"}, R"(Remote D revoke_grant {"jti":"--x"})"},
        {{"remote", "D", "grant", "revoke-all"}, "Remote D revoke_all_grants {}"},
        {{"remote", "D", "grant", "list"}, "Usage: remote <device> grant revoke <jti> | revoke-all"},
        {{"remote", "D"}, "Usage: remote <device|label|*> <action>"},
        {{"remote", "", "lock"}, kBadText},
        {{"remote", "D", "lock"}, "Remote D lock {}"},
        {{"remote", "D", "lock", "now"}, kCount},
        {{"remote", "Phone 2", "status"}, "Remote Phone 2 query_status {}"},
        {{"remote", "D", "pending"}, "Remote D query_pending {}"},
        {{"remote", "D", "grants"}, "Remote D query_grants {}"},
        {{"remote", "D", "mode", "remember:12h"}, R"(Remote D set_mode {"mode":"remember:12h"})"},
        {{"remote", "D", "mode", "remember:0h"}, "Invalid authorization mode"},
        {{"remote", "D", "mode", "remember:90m"}, "Invalid authorization mode"},
        {{"remote", "D", "label", "Work phone"}, R"(Remote D set_device_label {"label":"Work phone"})"},
        {{"remote", "D", "notify", "both"}, R"(Remote D notify {"policy":"both"})"},
        {{"remote", "D", "notify", "never"}, "notify requires prefer-local, always-phone or both"},
        {{"remote", "D", "reboot"}, "Unknown remote action; see remote --help"},
    };
    for (const auto& [words, expected] : cases) {
        std::string shown;
        // The same shortening as in the first table, needed here for the account id of 257
        // characters.
        for (const auto& w : words)
            shown += w.substr(0, 40) + " ";
        EXPECT_EQ(parsed_text(words), expected) << shown;
    }
}

// The language is set before parsing, because the parser returns finished messages and not codes
// to be translated later. Option names and the <device|label|*> part stay as they are in Chinese;
// only the words around them change.
TEST_F(RemoteGrammar, MessagesInChinese) {
    i18n::set_language("zh");
    EXPECT_EQ(parsed_text({"status", "--verbose"}), "未知选项；请查看 --help");
    EXPECT_EQ(parsed_text({"audit", "--remote", "--limit", "0"}), "分页大小应为 1–200");
    EXPECT_EQ(parsed_text({"remote", "D"}), "用法：remote <device|label|*> <操作>");
}

// The closing paragraph of the English usage texts, kept apart so that the full text for deny can
// be compared exactly.
constexpr char kFooterEn[] =
    "Devices accept an id, label or *. The helper owns keys, signatures and authentication. Unattended mode requires "
    "typing the executor label in a terminal.";

// Only deny is compared in full; the other bodies are checked by fragments, so their remaining
// lines can change without touching this test.
TEST_F(RemoteUsage, BodiesByWord) {
    EXPECT_EQ(usage_text("deny"),
              std::string("Usage: corsanth <command> [--json]\n\ndeny <id> [--reason <text>]\n\n") + kFooterEn);
    const std::string overview = usage_text("remote");
    // A word without a text of its own gets the overview and not an error, so usage_text can be
    // called with whatever the user typed.
    EXPECT_EQ(usage_text("anything"), overview);
    // The line breaks in the searched text matter: the blank line in front fixes relay as the
    // first entry of the overview, and pair must follow directly after it.
    EXPECT_NE(overview.find("\n\nrelay install|status|set-url|recover\npair --new | pair <ct-pair://...>\n"),
              std::string::npos);
    // The blank line after the entry shows that status is the last one before the closing
    // paragraph.
    EXPECT_NE(overview.find("\nstatus [--summary]\n\n"), std::string::npos);
    EXPECT_EQ(usage_text("protection"), usage_text("status"));
    EXPECT_NE(usage_text("status").find("\n\nstatus [--summary]\n\n"), std::string::npos);
    EXPECT_NE(usage_text("relay").find("--public-url https://relay.example.com [--root /staging]\n"), std::string::npos);
    // The text ends with the full stop of its closing paragraph and no line break, so whoever
    // prints it has to add one.
    EXPECT_EQ(usage_text("relay").back(), '.');

    // The help command answers with the word the parser kept.
    const auto help = parse_remote_args({"remote", "D", "lock", "--help"});
    // The first word is kept, not the action lock, so help for a device action leads to the
    // overview. If the parse had failed or given another command, std::get would throw and the
    // test would fail.
    EXPECT_EQ(std::get<rc::Help>(std::get<RemoteInvocation>(help).command).command, "remote");

    // Usage texts are built on each call in the current language. The command syntax in the middle
    // stays the same, and only the heading and the closing paragraph are translated.
    i18n::set_language("zh");
    EXPECT_EQ(usage_text("deny"),
              "用法：corsanth <命令> [--json]\n\ndeny <id> [--reason <text>]\n\n"
              "设备可使用 id、标签或 *。密钥、签名及认证由 helper 处理。无人值守必须在终端输入执行端标签。");
}

}  // namespace
}  // namespace ct::cli
