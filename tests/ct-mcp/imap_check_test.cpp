// The IMAP mailbox check against a scripted TLS IMAP server that answers under the real host
// names: the conversation, the line reader, the limits, the TLS checks and the result's JSON.
#include "ct-mcp/mail/imap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/protocols/xoauth2.hpp"
#include "session_support.hpp"
#include "support/imap_stub.hpp"
#include "support/test_ca.hpp"

#ifdef CT_TEST_HOOKS

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::test::ImapScript;
using ct::test::ImapStep;
using ct::test::ImapStub;

// The span is built from the view's pointer and length, so control bytes such as the \x01
// separators of the login string are encoded like any other byte.
std::string base64_of(std::string_view text) {
    return ct::base::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// "ok <JSON in declaration order>" or "error <text>".
std::string imap_check_shown(const ct::base::Result<ImapTestResult>& outcome) {
    // Only the message text of a failure is kept, so the tests compare the wording in the language
    // set at the time.
    if (!outcome)
        return "error " + outcome.error().message;
    // The dump is copied by pointer and length, so this does not depend on it being a std::string
    // itself.
    const auto written = imap_test_result_value(*outcome).dump();
    return "ok " + std::string(written.data(), written.size());
}

// What one check leaves behind: the result in the form of imap_check_shown, the lines the client
// sent without their line endings, and one TLS server name per connection, which is an empty
// string when the client sent none.
struct CheckRun {
    std::string outcome;
    std::vector<std::string> sent;
    std::vector<std::string> server_names;
};

// The defaults describe a run that can succeed: the leaf certificate names the host and its issuer
// is trusted. A test changes just the field it is about. Designated initializers must follow the
// declaration order, so host has to stay ahead of leaf_names and new fields must not break the
// existing uses.
struct CheckOptions {
    std::string host = "imap.test";
    std::optional<std::uint16_t> port;
    std::string token = "t";
    std::chrono::milliseconds limit = 10s;
    bool trusted = true;
    std::vector<std::string> leaf_names = {"imap.test"};
};

// Runs one check against a fresh stub and collects both sides of the conversation. The language is
// set first because error texts depend on it.
CheckRun run_check(ImapScript script, const CheckOptions& options = {}) {
    ct::i18n::set_language("en");
    ImapStub stub(ct::test::shared_test_ca(), options.leaf_names, {std::move(script)});
    ImapSettings settings;
    if (options.trusted)
        settings.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
    // The stub stands in for the port the check is expected to dial. With no port given that is
    // 993, while the check itself still receives the empty optional, so its own default is tested
    // too.
    settings.connect_to = {stub.connect_to(options.host, options.port.value_or(993))};
    asio::io_context io;
    auto outcome = ct::test::run_on(io, imap_check(options.limit, options.host, "u@x",
                                                   ct::base::SecretString(options.token), options.port, settings));
    // The stub has to be finished before its lines are read, otherwise a last command such as A3
    // LOGOUT could be absent from the list.
    EXPECT_TRUE(stub.wait_until_idle());
    return CheckRun{imap_check_shown(outcome), stub.lines(), stub.server_names()};
}

// Matches the user and the default token that run_check passes, so it fits only runs that leave
// the token alone. The literal is split before "auth" because a hex escape takes every hex digit
// after it: "\x01a" would be read as one character.
const std::string kAuthenticateLine =
    "A1 AUTHENTICATE XOAUTH2 " + base64_of(std::string("user=u@x\x01") + "auth=Bearer t\x01\x01");

// A login the server accepts, then `examined` as its answer to EXAMINE.
std::vector<ImapStep> after_login(std::string examined) {
    return {ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::send("A1 OK\r\n"), ImapStep::line(),
            ImapStep::send(std::move(examined)), ImapStep::line()};
}

// A piece size of 0 writes each send step whole, and 1 writes it byte by byte.
ImapScript script(std::vector<ImapStep> steps, std::size_t piece_size = 0) {
    return ImapScript{std::move(steps), piece_size};
}

TEST(ImapCheck, ConversationsEndAsTheServerAnswers) {
    // These 16 bytes encode to 24 characters ending in "==", so the loop below strips two and
    // leaves 22, which no longer decode as padded base64.
    const std::string json_error = base64_of(R"({"status":"400"})");
    std::string unpadded = json_error;
    while (unpadded.back() == '=')
        unpadded.pop_back();
    struct Case {
        std::string name;
        std::vector<ImapStep> steps;
        std::string outcome;
        std::vector<std::string> sent;
    };
    // A challenge is answered with an empty line, and its text follows the tagged answer after " |
    // ": decoded if it is valid base64, otherwise as sent with the outer spaces removed. A refused
    // EXAMINE still counts as authenticated and just leaves out the message count. The last EXISTS
    // line decides, even when it is unusable: 7 followed by a number above 18446744073709551615,
    // the largest 64-bit value, gives no count instead of falling back to 7.
    const std::vector<Case> cases = {
        {"accepted",
         {ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::send("A1 OK\r\n"), ImapStep::line(),
          ImapStep::send("* 0 EXISTS\r\n"), ImapStep::send("A2 OK\r\n"), ImapStep::line()},
         R"(ok {"authenticated":true,"host":"imap.test","username":"u@x","inbox_messages":0})",
         {kAuthenticateLine, "A2 EXAMINE INBOX", "A3 LOGOUT"}},
        {"preauth greeting",
         {ImapStep::send("* PREAUTH IMAP4rev1 ready\r\n")},
         R"(ok {"authenticated":false,"host":"imap.test","username":"u@x","server_error":"Unexpected greeting: * PREAUTH IMAP4rev1 ready"})",
         {}},
        {"error challenge",
         {ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::send("+ " + json_error + "\r\n"), ImapStep::line(),
          ImapStep::send("A1 NO AUTHENTICATE failed.\r\n")},
         R"(ok {"authenticated":false,"host":"imap.test","username":"u@x","server_error":"NO AUTHENTICATE failed. | {\"status\":\"400\"}"})",
         {kAuthenticateLine, ""}},
        {"unpadded challenge kept as sent",
         {ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::send("+  " + unpadded + " \r\n"), ImapStep::line(),
          ImapStep::send("\r\n* CAPABILITY IMAP4rev1\r\nA1 BAD no\r\n")},
         R"(ok {"authenticated":false,"host":"imap.test","username":"u@x","server_error":"BAD no | )" + unpadded + "\"}",
         {kAuthenticateLine, ""}},
        {"examine refused",
         after_login("A2 NO no such mailbox\r\n"),
         R"(ok {"authenticated":true,"host":"imap.test","username":"u@x"})",
         {kAuthenticateLine, "A2 EXAMINE INBOX", "A3 LOGOUT"}},
        {"counts that do not parse",
         after_login("* 7 EXISTS\r\n* 123456789012345678901 EXISTS\r\nA2 OK\r\n"),
         R"(ok {"authenticated":true,"host":"imap.test","username":"u@x"})",
         {kAuthenticateLine, "A2 EXAMINE INBOX", "A3 LOGOUT"}},
        {"a digit outside ASCII",
         after_login("* 7 EXISTS\r\n* \xd9\xa3 EXISTS\r\nA2 OK\r\n"),
         R"(ok {"authenticated":true,"host":"imap.test","username":"u@x"})",
         {kAuthenticateLine, "A2 EXAMINE INBOX", "A3 LOGOUT"}},
        {"the last count holds",
         after_login("* 3 EXISTS\r\n* 1 RECENT\r\n* 18446744073709551615 EXISTS\r\nA2 OK [READ-ONLY]\r\n"),
         R"(ok {"authenticated":true,"host":"imap.test","username":"u@x","inbox_messages":18446744073709551615})",
         {kAuthenticateLine, "A2 EXAMINE INBOX", "A3 LOGOUT"}},
        {"closed after the greeting",
         {ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::close()},
         "error Connection to imap.test closed unexpectedly",
         {kAuthenticateLine}},
        {"too large",
         {ImapStep::send(std::string(1000001, 'x'))},
         "error IMAP response too large",
         {}},
    };
    for (const Case& c : cases) {
        // Line by line, one byte per write, and each send in one write give the same.
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
            // Byte by byte this case would take 1000001 separate writes.
            if (piece == 1 && c.name == "too large")
                continue;
            const CheckRun run = run_check(script(c.steps, piece));
            EXPECT_EQ(run.outcome, c.outcome) << c.name << " piece " << piece;
            EXPECT_EQ(run.sent, c.sent) << c.name << " piece " << piece;
            // Exactly one name means exactly one connection: a failed check does not dial again.
            EXPECT_EQ(run.server_names, std::vector<std::string>{"imap.test"}) << c.name;
        }
    }
}

// Bytes that arrive after the line being read must be kept for the next read. A reader that
// dropped them would wait for "A1 OK" until the limit, since the server never repeats it.
TEST(ImapCheck, OneWriteWithEveryAnswerGivesTheSameResult) {
    // The server answers the login and the examination before the client has asked for it.
    const CheckRun run =
        run_check(script({ImapStep::send("* OK hi\r\nA1 OK\r\n* 4 EXISTS\r\nA2 OK\r\n"), ImapStep::line(),
                          ImapStep::line(), ImapStep::line()}));
    EXPECT_EQ(run.outcome, R"(ok {"authenticated":true,"host":"imap.test","username":"u@x","inbox_messages":4})");
    EXPECT_EQ(run.sent, (std::vector<std::string>{kAuthenticateLine, "A2 EXAMINE INBOX", "A3 LOGOUT"}));
}

// The stalled server keeps the connection open, so the time limit ends these runs and not the
// "closed unexpectedly" error.
TEST(ImapCheck, ALoneLineFeedEndsNoLineAndSilenceEndsAtTheLimit) {
    const CheckRun lone = run_check(script({ImapStep::send("* OK\n"), ImapStep::stall()}), CheckOptions{.limit = 300ms});
    EXPECT_EQ(lone.outcome, "error Connection to imap.test timed out");
    // No login was sent, so "* OK\n" was not taken for a greeting.
    EXPECT_TRUE(lone.sent.empty());
    const CheckRun silent = run_check(script({ImapStep::stall()}), CheckOptions{.limit = 300ms});
    EXPECT_EQ(silent.outcome, "error Connection to imap.test timed out");
    // run_check always switches to English, so the Chinese text needs a stub and settings built by
    // hand.
    ct::i18n::set_language("zh");
    ImapStub stub(ct::test::shared_test_ca(), {"imap.test"}, {script({ImapStep::stall()})});
    ImapSettings settings;
    settings.trust_anchors_pem = ct::test::shared_test_ca().certificate_pem();
    settings.connect_to = {stub.connect_to("imap.test")};
    asio::io_context io;
    const auto outcome =
        ct::test::run_on(io, imap_check(200ms, "imap.test", "u@x", ct::base::SecretString("t"), std::nullopt, settings));
    EXPECT_EQ(imap_check_shown(outcome), "error 连接 imap.test 超时");
    // The setting outlasts this test, and later tests that do not set a language would otherwise
    // see Chinese texts.
    ct::i18n::set_language("en");
}

TEST(ImapCheck, TheCertificateMustBeTrustedAndNameTheHost) {
    const std::vector<ImapStep> accepted = after_login("A2 OK\r\n");
    // The issuer is trusted here, so the name is the only thing that can fail.
    const CheckRun other_name = run_check(script(accepted), CheckOptions{.leaf_names = {"other.test"}});
    EXPECT_TRUE(other_name.outcome.starts_with("error Connection to imap.test failed: ")) << other_name.outcome;
    // Only the start and this phrase are compared, because the rest of the message is the TLS
    // library's own wording.
    EXPECT_NE(other_name.outcome.find("certificate verify failed"), std::string::npos) << other_name.outcome;
    // The login line holds the token, so it must not leave before the certificate has been
    // accepted.
    EXPECT_TRUE(other_name.sent.empty());
    // The test authority is no public root.
    const CheckRun untrusted = run_check(script(accepted), CheckOptions{.trusted = false});
    EXPECT_TRUE(untrusted.outcome.starts_with("error Connection to imap.test failed: ")) << untrusted.outcome;
    EXPECT_NE(untrusted.outcome.find("certificate verify failed"), std::string::npos) << untrusted.outcome;
    // An address is checked against the certificate's addresses and sent as no server name.
    const CheckRun address =
        run_check(script(accepted), CheckOptions{.host = "127.0.0.1", .leaf_names = {"127.0.0.1"}});
    EXPECT_EQ(address.outcome, R"(ok {"authenticated":true,"host":"127.0.0.1","username":"u@x"})");
    EXPECT_EQ(address.server_names, std::vector<std::string>{""});
    const CheckRun name_for_address =
        run_check(script(accepted), CheckOptions{.host = "127.0.0.1", .leaf_names = {"imap.test"}});
    EXPECT_TRUE(name_for_address.outcome.starts_with("error Connection to 127.0.0.1 failed: "))
        << name_for_address.outcome;
}

TEST(ImapCheck, HostsAndPortsAreCheckedAfterTheConnection) {
    const std::vector<ImapStep> accepted = after_login("A2 OK\r\n");
    // The certificate carries the same name, so a mismatch cannot be what refuses this host.
    const CheckRun underscore = run_check(script(accepted), CheckOptions{.host = "a_b.test", .leaf_names = {"a_b.test"}});
    EXPECT_EQ(underscore.outcome, "error Invalid host format");
    // A given port is the one connected to (the stub answers only where the test maps it).
    const CheckRun given_port = run_check(script(accepted), CheckOptions{.port = 1143});
    EXPECT_EQ(given_port.outcome, R"(ok {"authenticated":true,"host":"imap.test","username":"u@x"})");

    // The settings are empty, so the name goes to the real resolver. The .invalid domain is
    // reserved and has no addresses. Only the start of the message is compared, since the
    // resolver's text differs between systems.
    asio::io_context io;
    const auto unresolved = ct::test::run_on(
        io, imap_check(10s, "imap.invalid", "u@x", ct::base::SecretString("t"), std::nullopt, ImapSettings{}));
    EXPECT_TRUE(imap_check_shown(unresolved).starts_with("error Connection to imap.invalid failed: ")) << imap_check_shown(unresolved);
}

TEST(ImapCheck, ATokenTheServerEchoesIsRedacted) {
    // A long, unusual token lets the search below prove its absence. The default "t" also occurs
    // in ordinary words such as "host".
    const std::string token = "ya29.Distinctive-Token-8e1f";
    const std::string payload = xoauth2_initial_response("u@x", token);
    struct Case {
        std::vector<ImapStep> steps;
        std::string server_error;
    };
    // The token can come back plain, inside the encoded login, or inside a challenge where it
    // shows only after decoding, so redaction has to cover each form. In the last case 3 + 490
    // characters precede the token; the 10 of "[REDACTED]" make 503, and the cut at 500 leaves
    // "[REDACT". Cutting first would have left the token's first seven characters.
    const std::vector<Case> cases = {
        {{ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::send("A1 NO bad token " + token + "\r\n")},
         "NO bad token [REDACTED]"},
        {{ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::send("A1 NO " + payload + " refused\r\n")},
         "NO [REDACTED] refused"},
        {{ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::send("+ " + base64_of("{\"t\":\"" + token + "\"}") + "\r\n"),
          ImapStep::line(), ImapStep::send("A1 NO x\r\n")},
         "NO x | {\"t\":\"[REDACTED]\"}"},
        {{ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::send("+ " + payload + "!\r\n"), ImapStep::line(),
          ImapStep::send("A1 NO x\r\n")},
         "NO x | [REDACTED]!"},
        // The cut comes after the redaction, so it never leaves the start of a token.
        {{ImapStep::send("* OK\r\n"), ImapStep::line(), ImapStep::send("A1 NO " + std::string(490, 'n') + token + "\r\n")},
         ("NO " + std::string(490, 'n') + "[REDACTED]").substr(0, 500)},
    };
    for (const Case& c : cases) {
        const CheckRun run = run_check(script(c.steps), CheckOptions{.token = token});
        // Dropping "ok " leaves the JSON. An "error" outcome does not parse and fails the test by
        // exception. Parsing also undoes the escaping, so the expected texts can hold plain
        // quotes.
        const auto value = nlohmann::json::parse(run.outcome.substr(3));
        EXPECT_EQ(value["server_error"], c.server_error) << run.outcome;
        // The whole outcome is searched, so a token in another field would be caught too.
        EXPECT_EQ(run.outcome.find(token), std::string::npos);
    }
}

TEST(ImapCheck, ThePrettyFormKeepsTheDeclarationOrder) {
    ImapTestResult result{false, "h", "u", 3, "NO"};
    EXPECT_EQ(imap_test_result_pretty(result),
              "{\n  \"authenticated\": false,\n  \"host\": \"h\",\n  \"username\": \"u\",\n  \"inbox_messages\": 3,\n"
              "  \"server_error\": \"NO\"\n}");
    // Empty optional fields are left out entirely, not written as null.
    result.inbox_messages.reset();
    result.server_error.reset();
    EXPECT_EQ(imap_test_result_pretty(result), "{\n  \"authenticated\": false,\n  \"host\": \"h\",\n  \"username\": \"u\"\n}");
}

}  // namespace
}  // namespace ct::mcp

#endif
