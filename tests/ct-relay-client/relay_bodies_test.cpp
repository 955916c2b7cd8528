/*
 * Feeds literal JSON bodies to the readers and checks for the relay's link and control answers,
 * and compares the request bodies byte for byte. Answers are mostly handled in two steps: a read
 * function judges the JSON and its types, then an accept or check function judges the values
 * against the current time, a count or the request. The tests keep these steps apart, because a
 * body can read well and still be refused. Control failures end as text codes, and the last test
 * pins how those texts and the HTTP statuses map to the errors the helper is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-relay-client/records/control_bodies.hpp"
#include "ct-relay-client/records/control_codes.hpp"
#include "ct-relay-client/records/link_bodies.hpp"

namespace ct::relay_client {
namespace {

using ct::records::RelayControlError;

// The checks take the current time as an argument, so a fixed value lets the tests hit an expiry
// to the second without depending on the clock.
constexpr std::int64_t kNow = 1'700'000'000;

// Encodes a run of equal filler bytes, since these tests care about length and not content.
// Without padding, 32 bytes become 43 characters, and the text repeats "Wlpa", so it starts with a
// letter.
std::string b64(std::size_t bytes) { return ct::base::base64url_encode(std::vector<std::uint8_t>(bytes, 0x5A)); }

// An error may carry no code. The placeholder keeps the comparison valid and makes the failure
// message readable instead of reading an empty optional.
std::string code_of(const ct::base::Error& error) { return error.code.value_or("(no code)"); }

// A challenge needs exactly 32 bytes in unpadded base64url and an integer exp that lies after now;
// equal to now is already too late. Unknown keys are tolerated, but a repeated key is refused even
// when its last value would pass. The oversized row is a valid body followed by spaces, so its
// length is the only thing wrong with it.
TEST(RelayBodies, LinkChallengeAndVerify) {
    const std::string c32 = b64(32);
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    } challenges[] = {
        {"ahead with an extra key", R"({"challenge":")" + c32 + R"(","exp":)" + std::to_string(kNow + 300) + R"(,"note":"x"})", true},
        {"exp equal to now", R"({"challenge":")" + c32 + R"(","exp":)" + std::to_string(kNow) + "}", false},
        {"exp a fraction", R"({"challenge":")" + c32 + R"(","exp":1700000300.0})", false},
        {"exp an exponent", R"({"challenge":")" + c32 + R"(","exp":17e8})", false},
        {"31 bytes", R"({"challenge":")" + b64(31) + R"(","exp":)" + std::to_string(kNow + 300) + "}", false},
        {"padded", R"({"challenge":")" + c32 + R"(=","exp":)" + std::to_string(kNow + 300) + "}", false},
        {"repeated key", R"({"challenge":")" + c32 + R"(","exp":1,"exp":)" + std::to_string(kNow + 300) + "}", false},
        {"no exp", R"({"challenge":")" + c32 + R"("})", false},
        {"over 8,192 bytes", R"({"challenge":")" + c32 + R"(","exp":)" + std::to_string(kNow + 300) + "}" +
                                 std::string(8'192, ' '),
         false},
    };
    for (const auto& c : challenges) {
        SCOPED_TRACE(c.name);
        const auto read = read_challenge(c.body);
        // A row may be refused by either step, and the short circuit keeps the result from being
        // dereferenced when reading failed. Only a refusal while reading has its error text
        // checked below.
        const bool accepted = read.ok() && accept_challenge(*read, kNow).ok();
        EXPECT_EQ(accepted, c.accepted);
        if (!read.ok()) {
            EXPECT_EQ(code_text(read.error()), "relay_protocol_error");
        }
    }

    // The token may be 1 to 4,096 bytes, and exp must be more than 60 seconds ahead: now + 60 is
    // refused and now + 61 passes. The two extreme values guard the arithmetic. INT64_MAX has to
    // be accepted, so the comparison must not add anything to exp, which would overflow.
    struct VerifyCase {
        const char* name;
        std::size_t token;
        std::int64_t exp;
        bool accepted;
    } verifies[] = {
        {"4,096-byte token", 4'096, kNow + 61, true},
        {"4,097-byte token", 4'097, kNow + 61, false},
        {"empty token", 0, kNow + 61, false},
        {"exp now + 60", 10, kNow + 60, false},
        {"exp now + 61", 10, kNow + 61, true},
        {"exp far behind", 10, -9'000'000'000'000'000'000, false},
        {"exp at the end of the range", 10, INT64_MAX, true},
    };
    for (const auto& c : verifies) {
        SCOPED_TRACE(c.name);
        const std::string body = R"({"exp":)" + std::to_string(c.exp) + R"(,"session_token":")" +
                                 std::string(c.token, 't') + R"(","unknown":[1]})";
        const auto read = read_verify(body);
        // Every row has to read well, including the empty and the oversized token, which proves
        // that the limits are applied by accept_verify and not by the reader.
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(accept_verify(*read, kNow).ok(), c.accepted);
        EXPECT_EQ(read->session_token.view().size(), c.token);
    }
    EXPECT_FALSE(read_verify(R"({"session_token":"t","session_token":"u","exp":1})").ok());
}

TEST(RelayBodies, LinkEnvelopesAcceptedAndOk) {
    // Each envelope is kept as the exact text it had, inner spaces included, while the spaces
    // around it are dropped: {"a" : 1} keeps both blanks around its colon. The nested "envelopes"
    // under "skip" must not be mistaken for the outer one, although it comes first.
    const auto envelopes = read_envelopes(R"( {"skip":{"envelopes":1},"envelopes":[ {"a" : 1} ,"x",[ ]]} )");
    ASSERT_TRUE(envelopes.ok());
    EXPECT_EQ(envelopes->envelopes, (std::vector<std::string>{R"({"a" : 1})", R"("x")", "[ ]"}));
    EXPECT_TRUE(read_envelopes(R"({"envelopes":[]})")->envelopes.empty());
    EXPECT_FALSE(read_envelopes(R"({"envelopes":{}})").ok());
    EXPECT_FALSE(read_envelopes(R"({"envelopes":[],"envelopes":[]})").ok());

    const auto accepted = read_accepted(R"({"accepted":2,"note":"x"})");
    ASSERT_TRUE(accepted.ok());
    // The relay's count has to equal the number sent. Reading cannot know that number, so a count
    // of 2 reads well and then fails against 3 and passes against 2.
    EXPECT_FALSE(accept_accepted(*accepted, 3).ok());
    EXPECT_TRUE(accept_accepted(*accepted, 2).ok());
    EXPECT_FALSE(read_accepted(R"({"accepted":-1})").ok());
    EXPECT_FALSE(read_accepted(R"({"accepted":1.0})").ok());

    const auto ok = read_link_ok(R"({"ok":true,"extra":false})");
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(accept_link_ok(*ok).ok());
    // A false ok is a well-formed answer, so it is refused in the second step. The string "true"
    // is the wrong type and already fails in the first.
    const auto not_ok = read_link_ok(R"({"ok":false})");
    ASSERT_TRUE(not_ok.ok());
    EXPECT_EQ(code_text(accept_link_ok(*not_ok).error()), "relay_protocol_error");
    EXPECT_FALSE(read_link_ok(R"({"ok":"true"})").ok());
}

// These compare whole strings, so key order and spacing are part of what is fixed. The envelope
// goes in as raw text and keeps its own blanks; parsing it and writing it again would lose them.
TEST(RelayBodies, LinkRequestBodies) {
    EXPECT_EQ(link_challenge_body("d1"), R"({"device_id":"d1"})");
    EXPECT_EQ(link_verify_body("c", "d1", "s"), R"({"challenge":"c","device_id":"d1","sig":"s"})");
    EXPECT_EQ(link_ack_body("m1", "grant"), R"({"ids":["m1"],"type":"grant"})");
    EXPECT_EQ(link_envelope_body(R"({ "id" : "a" })"), R"({"envelope":{ "id" : "a" }})");
}

TEST(RelayBodies, ControlBodiesAndStrictReading) {
    EXPECT_EQ(device_delete_body(), R"({"by":"device"})");
    // The key order here is device_id, challenge, sig, unlike the link's verify body, which puts
    // challenge first.
    EXPECT_EQ(auth_verify_body("d1", "c", "s"), R"({"device_id":"d1","challenge":"c","sig":"s"})");
    ct::records::DeviceRecord device;
    device.device_id = "d1";
    // The extra field must not travel with the request: the challenge request takes the id alone
    // from the device record.
    device.extra_fields["x"] = 1;
    const auto request = authenticate_challenge_request(device);
    EXPECT_EQ(ct::base::json::to_std(ct::records::to_json(request)), R"({"device_id":"d1"})");

    // A challenge answer with an extra key: the "challenge" op writes it back as it came.
    const auto challenge = read_control_body<ct::records::ChallengeResponse>(R"({"note":"n","exp":5,"challenge":"c"})");
    ASSERT_TRUE(challenge.ok());
    // Known fields are written first and the extra ones after them, so the order changes from
    // note, exp, challenge to challenge, exp, note, but nothing is lost.
    EXPECT_EQ(ct::base::json::to_std(ct::records::to_json(*challenge)), R"({"challenge":"c","exp":5,"note":"n"})");

    // A key repeated anywhere in a control body: invalid_json, which the helper hears as relay_unreachable.
    const auto repeated = read_control_body<ct::records::ChallengeResponse>(R"({"challenge":"c","exp":5,"n":{"a":1,"a":2}})");
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(code_of(repeated.error()), "invalid_json");
    EXPECT_EQ(relay_control_error_from_text(code_of(repeated.error())), RelayControlError::relay_unreachable);
    // Text after the closing brace and a top level that is not an object count as invalid JSON,
    // just like a repeated key.
    EXPECT_EQ(code_of(read_control_body<ct::records::OkResponse>(R"({"ok":true} x)").error()), "invalid_json");
    EXPECT_EQ(code_of(read_control_body<ct::records::OkResponse>(R"([true])").error()), "invalid_json");

    // Exactly 1,048,576 bytes are read; one more is payload_too_large.
    const std::string head = R"({"ok":true,"pad":")";
    // The head takes 18 bytes and the closing quote and brace 2, so the filler is 1,048,576 - 20 =
    // 1,048,556 characters and the body lands exactly on the limit.
    const std::string exact = head + std::string(kControlBodyLimit - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(exact.size(), kControlBodyLimit);
    EXPECT_TRUE(read_control_body<ct::records::OkResponse>(exact).ok());
    // A trailing space is still valid JSON, so only the size can be the reason for the refusal.
    const auto over = read_control_body<ct::records::OkResponse>(exact + " ");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(code_of(over.error()), "payload_too_large");
    EXPECT_EQ(relay_control_error_from_text(code_of(over.error())), RelayControlError::payload_too_large);
}

TEST(RelayBodies, ControlAuthenticateChecks) {
    // One second ahead is enough here, unlike the link's verify answer. On success the check hands
    // back the decoded bytes, hence the size of 32 and not 43.
    ct::records::ChallengeResponse answer{b64(32), kNow + 1, {}};
    EXPECT_TRUE(check_identity_challenge(answer, kNow).ok());
    EXPECT_EQ(check_identity_challenge(answer, kNow)->size(), 32u);
    answer.exp = kNow;
    EXPECT_EQ(code_of(check_identity_challenge(answer, kNow).error()), "invalid_identity_challenge");
    // 33 bytes decode well but have the wrong length, which is a bad challenge. Text that does not
    // decode at all keeps the decoder's own code, and that code is not one the helper knows, so it
    // becomes relay_unreachable.
    answer = {b64(33), kNow + 1, {}};
    EXPECT_EQ(code_of(check_identity_challenge(answer, kNow).error()), "invalid_identity_challenge");
    answer = {"not base64!", kNow + 1, {}};
    EXPECT_EQ(code_of(check_identity_challenge(answer, kNow).error()), "invalid_encoding");
    EXPECT_EQ(relay_control_error_from_text("invalid_encoding"), RelayControlError::relay_unreachable);

    // The account is pasted in as raw JSON text, so a row can make it a number, null or a string
    // with escapes, and an empty argument leaves the member out. Calling value() requires the body
    // to read well, which puts any refusal on check_auth_verify.
    const auto verify = [](std::size_t token, std::int64_t exp, const std::string& account) {
        std::string body = R"({"session_token":")" + std::string(token, 'T') + R"(","exp":)" + std::to_string(exp);
        if (!account.empty())
            body += R"(,"account_id":)" + account;
        return read_control_body<AuthVerifyResponse>(body + "}").value();
    };
    // The token must be exactly 43 characters: 44 and 42 are refused, and the table below passes
    // with 43. An exp equal to now is refused too.
    EXPECT_EQ(code_of(check_auth_verify(verify(44, kNow + 100, ""), kNow).error()), "invalid_remote_response");
    EXPECT_EQ(code_of(check_auth_verify(verify(42, kNow + 100, ""), kNow).error()), "invalid_remote_response");
    EXPECT_EQ(code_of(check_auth_verify(verify(43, kNow, ""), kNow).error()), "invalid_remote_response");

    // An account that is absent or not a string is treated as not given, and the answer still
    // stands. A string is taken as a real claim, so an unusable one refuses the whole answer
    // instead of being ignored.
    struct AccountCase {
        const char* name;
        std::string account;  // JSON text of the member; empty: absent
        std::optional<std::string> taken;
        bool refused;
    } accounts[] = {
        {"absent", "", std::nullopt, false},
        {"a number", "5", std::nullopt, false},
        {"null", "null", std::nullopt, false},
        {"empty", R"("")", std::nullopt, true},
        {"257 bytes", "\"" + std::string(257, 'a') + "\"", std::nullopt, true},
        {"256 bytes", "\"" + std::string(256, 'a') + "\"", std::string(256, 'a'), false},
        {"U+0085", R"("a\u0085b")", std::nullopt, true},
        {"U+001F", R"("a\u001fb")", std::nullopt, true},
        {"U+007F", R"("a\u007fb")", std::nullopt, true},
        // Printable ASCII only, and nothing that changes a path or an envelope's text.
        {"U+00E9", R"("caf\u00e9")", std::nullopt, true},
        {"U+00A0", R"("a\u00a0b")", std::nullopt, true},
        {"a quote", R"("a\"b")", std::nullopt, true},
        {"a backslash", R"("a\\b")", std::nullopt, true},
        {"a slash", R"("a/b")", std::nullopt, true},
        {"a dot", R"(".")", std::nullopt, true},
        {"two dots", R"("..")", std::nullopt, true},
        {"three dots", R"("...")", "...", false},
        {"a space and a colon", R"("unregistered: a")", "unregistered: a", false},
    };
    for (const auto& c : accounts) {
        SCOPED_TRACE(c.name);
        const auto checked = check_auth_verify(verify(43, kNow + 1, c.account), kNow);
        // An assertion and not an expectation, because the branches below read the value or the
        // error according to this result.
        ASSERT_EQ(!checked.ok(), c.refused);
        if (checked.ok()) {
            EXPECT_EQ(*checked, c.taken);
        } else {
            EXPECT_EQ(code_of(checked.error()), "invalid_remote_response");
        }
    }
    // The account in the new answer wins over the one kept from before, the kept one fills in when
    // the answer has none, and having neither is an error.
    EXPECT_EQ(authenticated_account(std::nullopt, "kept")->account_id, "kept");
    EXPECT_EQ(authenticated_account("new", "kept")->account_id, "new");
    EXPECT_EQ(code_of(authenticated_account(std::nullopt, std::nullopt).error()), "invalid_remote_response");
}

TEST(RelayBodies, ControlRecoveryDeletionAndCounts) {
    ct::records::RecoverAccountRequest request;
    request.account_id = "acc";
    request.device.device_id = "d1";
    const std::string code = b64(32);
    request.new_recovery_code = ct::base::SecretString(code);
    // Builds an answer with one field changed at a time, so each refused row points at a single
    // comparison.
    const auto answer = [&](bool ok, std::string account, std::string device, std::string recovery) {
        return ct::records::RecoverAccountResponse{ok, std::move(account), std::move(device),
                                                   ct::base::SecretString(recovery)};
    };
    std::string other_case = code;
    // The code starts with W, and flipping bit 0x20 gives w. That is still valid base64url but
    // decodes to other bytes, so a comparison that ignored case would wrongly confirm the
    // recovery.
    other_case[0] = static_cast<char>(other_case[0] ^ 0x20);  // the same letter in the other case
    struct Case {
        const char* name;
        ct::records::RecoverAccountResponse response;
        bool accepted;
    } cases[] = {
        {"matching", answer(true, "acc", "d1", code), true},
        {"ok false", answer(false, "acc", "d1", code), false},
        {"other account", answer(true, "acc2", "d1", code), false},
        {"other device", answer(true, "acc", "d2", code), false},
        {"letter case differs", answer(true, "acc", "d1", other_case), false},
        {"not 32 bytes", answer(true, "acc", "d1", b64(31)), false},
    };
    ASSERT_NE(other_case, code);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_recovery_answer(request, c.response);
        EXPECT_EQ(checked.ok(), c.accepted);
        if (!checked.ok()) {
            EXPECT_EQ(code_of(checked.error()), "invalid_remote_response");
        }
    }
    // A request whose own new code is not 32 bytes of base64url cannot be confirmed either.
    request.new_recovery_code = ct::base::SecretString(b64(31));
    // Here both codes are equal, so a match alone is not enough: the length is checked as well.
    EXPECT_FALSE(check_recovery_answer(request, answer(true, "acc", "d1", b64(31))).ok());

    // An empty optional stands for a device the relay no longer knows. The aim of the deletion is
    // already met, so it counts as success and repeating a deletion does no harm.
    const auto deleted = delete_device_result(std::nullopt);  // status 404
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(ct::base::json::to_std(ct::records::to_json(*deleted)), R"({"ok":true})");
    ct::records::OkResponse extra{true, {}};
    // The result is written fresh as a plain ok, so extra fields from the relay do not reach the
    // caller, unlike in the challenge answer above.
    extra.extra_fields["note"] = "x";
    EXPECT_EQ(ct::base::json::to_std(ct::records::to_json(delete_device_result(extra).value())), R"({"ok":true})");
    EXPECT_EQ(code_of(delete_device_result(ct::records::OkResponse{false, {}}).error()), "invalid_remote_response");

    EXPECT_EQ(code_of(check_ok_answer(ct::records::OkResponse{false, {}}).error()), "invalid_remote_response");
    EXPECT_TRUE(check_ok_answer(ct::records::OkResponse{true, {}}).ok());
    // Two accepted where three were sent is refused: a partly accepted batch is not reported as a
    // success.
    EXPECT_EQ(code_of(check_accepted_answer(ct::records::AcceptedResponse{2, {}}, 3).error()), "invalid_remote_response");
    EXPECT_TRUE(check_accepted_answer(ct::records::AcceptedResponse{3, {}}, 3).ok());
    EXPECT_FALSE(read_control_body<ct::records::AcceptedResponse>(R"({"accepted":-1})").ok());
}

// Texts are matched whole and case-sensitively, so "Replay" and "replay " are both unknown. An
// unknown text, the empty one included, becomes relay_unreachable, as do internal codes such as
// invalid_json that the helper has no value for.
TEST(RelayControlJob, FailureTextsAndStatuses) {
    struct TextCase {
        std::string text;
        RelayControlError code;
    } texts[] = {
        {"bad_envelope", RelayControlError::bad_envelope},
        {"unauthorized", RelayControlError::unauthorized},
        {"forbidden", RelayControlError::forbidden},
        {"unknown_token", RelayControlError::unknown_token},
        {"replay", RelayControlError::replay},
        {"expired", RelayControlError::expired},
        {"payload_too_large", RelayControlError::payload_too_large},
        {"rate_limited", RelayControlError::rate_limited},
        {"relay_unreachable", RelayControlError::relay_unreachable},
        {"invalid_remote_response", RelayControlError::invalid_remote_response},
        {"invalid_identity_challenge", RelayControlError::invalid_identity_challenge},
        {"invalid_relay_url", RelayControlError::relay_unreachable},
        {"invalid_json", RelayControlError::relay_unreachable},
        {"invalid_signature", RelayControlError::relay_unreachable},
        {"Replay", RelayControlError::relay_unreachable},
        {"replay ", RelayControlError::relay_unreachable},
        {"", RelayControlError::relay_unreachable},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(relay_control_error_from_text(c.text), c.code);
    }
    // No text means success, which covers the rows from 200 to 299. A status without a meaning of
    // its own, such as 100, 300, 418 or 503, falls back to relay_unreachable. The texts are the
    // same ones the table above maps, so a 409 gives "replay" and then RelayControlError::replay.
    struct StatusCase {
        std::uint16_t status;
        std::optional<std::string_view> text;
    } statuses[] = {
        {200, std::nullopt},
        {204, std::nullopt},
        {299, std::nullopt},
        {100, "relay_unreachable"},
        {300, "relay_unreachable"},
        {400, "bad_envelope"},
        {401, "unauthorized"},
        {403, "forbidden"},
        {404, "unknown_token"},
        {409, "replay"},
        {410, "expired"},
        {413, "payload_too_large"},
        {418, "relay_unreachable"},
        {429, "rate_limited"},
        {500, "relay_unreachable"},
        {503, "relay_unreachable"},
    };
    for (const auto& c : statuses) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_failure_text(c.status), c.text);
    }
}

}  // namespace
}  // namespace ct::relay_client
