/*
 * Exercises the functions that check, read and assemble relay JSON text, and the JSON scanner,
 * against tables of good and refused input. kEnvelope is the shared good text; with() swaps or
 * drops one member of it, so that a refusal in the shape table comes down to one changed value,
 * while envelope_of_size() makes texts that differ in length. Two rules run through the tests: raw
 * parts keep their exact bytes, and refused input comes back as an error inside a result. The
 * table tests trace the row's name, so that a failure tells which input caused it.
 */
#include "ct-relay-client/records/envelope_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-relay-client/records/json_spans.hpp"

namespace ct::relay_client {
namespace {

// An envelope text with every key in place; `ct` padded so that the whole is `size` bytes.
std::string envelope_of_size(std::size_t size) {
    // head and tail come to 138 bytes together, and the `ct` text fills the rest: for a size of
    // 81,920 that is 81,782 letters.
    const std::string head =
        R"({"v":1,"type":"approval_request","id":"m1","account":"acc","from":"d1","to":"d2","created_at":1,)"
        R"("exp":2,"enc":"ZW5j","ct":")";
    const std::string tail = R"(","sig":"c2ln"})";
    // The size must be at least 138: the subtraction is unsigned, so a smaller one would wrap to a
    // huge count and std::string would throw. 'A' belongs to the base64url alphabet, and fills of
    // 81,782 and 81,783 leave remainders of 2 and 3 modulo 4, lengths that unpadded base64 can
    // have, so the two size rows differ in nothing but length.
    return head + std::string(size - head.size() - tail.size(), 'A') + tail;
}

// with() relies on this layout: each key stands once, and a comma comes right before the last key.
// The string has static storage, so views that point into it stay valid through a test.
const std::string kEnvelope =
    R"({"v":1,"type":"grant","id":"m1","account":"acc","from":"d1","to":"d2","created_at":1,"exp":2,)"
    R"("enc":"ZW5j","ct":"Y3Q","sig":"c2ln"})";

// kEnvelope with the member `key` given the JSON text `value` (or removed when empty).
std::string with(const std::string& key, const std::string& value) {
    // The quotes and the colon keep `id` or `to` from matching inside another key or a value. The
    // key must be in kEnvelope: a failed find gives npos, and the offsets worked out from it would
    // be meaningless.
    const std::string marker = "\"" + key + "\":";
    std::string text = kEnvelope;
    const auto at = text.find(marker);
    auto end = at + marker.size();
    int depth = 0;
    bool in_string = false;
    // Walks from the character after the colon to the comma or closing bracket that ends the
    // value. Brackets nested in the value raise depth, so that the commas between them do not end
    // it. For `ct` the walk passes the five characters of "Y3Q" with its quotes and stops at the
    // comma before `sig`.
    for (; end < text.size(); ++end) {
        const char c = text[end];
        // Brackets and commas inside a string are plain text, and the character after a backslash
        // is jumped over so that an escaped quote does not end the string.
        if (in_string) {
            if (c == '\\')
                ++end;
            else if (c == '"')
                in_string = false;
            continue;
        }
        // A closing bracket at depth 0 belongs to the envelope itself and ends the walk, as
        // happens for `sig`; a deeper one fails the comparison, and the post-decrement just lowers
        // depth.
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && depth-- == 0)
            break;
        else if (c == ',' && depth == 0)
            break;
    }
    // An empty value means removal, so an empty JSON text has to be passed as two quote
    // characters.
    if (value.empty()) {
        const bool last = text[end] == '}';
        // One comma has to go with the member or the result is not JSON: the last member takes the
        // comma before it (at - 1), the others take the one after (end + 1).
        return last ? text.substr(0, at - 1) + text.substr(end) : text.substr(0, at) + text.substr(end + 1);
    }
    return text.substr(0, at + marker.size()) + value + text.substr(end);
}

TEST(RelayEnvelopeView, ShapeCheckTable) {
    // Proves with() on one replacement and on removal of the last member before the table relies
    // on it. A broken edit would make texts that are refused for the wrong reason, and those rows
    // would still pass.
    ASSERT_EQ(with("ct", "\"x\""), R"({"v":1,"type":"grant","id":"m1","account":"acc","from":"d1","to":"d2",)"
                                   R"("created_at":1,"exp":2,"enc":"ZW5j","ct":"x","sig":"c2ln"})");
    ASSERT_EQ(with("sig", ""), R"({"v":1,"type":"grant","id":"m1","account":"acc","from":"d1","to":"d2",)"
                               R"("created_at":1,"exp":2,"enc":"ZW5j","ct":"Y3Q"})");
    // The rows draw the line between shape and meaning: an unknown `type`, a past `exp` and extra
    // keys pass, while wrong JSON kinds, missing keys and a repeated named key do not. Limits are
    // exact: 81,920 bytes pass and 81,921 fail, 256 characters of `to` pass and 257 fail. `v` must
    // fit u64, so 2^64 is refused; `exp` must fit i64, so -2^63 passes and 2^63 is refused.
    // `account` may hold a space or an at sign, yet no slash.
    struct Case {
        const char* name;
        std::string text;
        bool passes;
    } cases[] = {
        {"well formed", kEnvelope, true},
        {"exactly 81,920 bytes", envelope_of_size(81'920), true},
        {"81,921 bytes", envelope_of_size(81'921), false},
        {"enc padded", with("enc", R"("ZW5=")"), false},
        {"ct with +", with("ct", R"("Y3+Q")"), false},
        {"ct with /", with("ct", R"("Y3/Q")"), false},
        {"ct with a space", with("ct", R"("Y3 Q")"), false},
        {"ct with a byte above 127", with("ct", "\"Y3\xC3\xA9\""), false},
        {"empty ct", with("ct", R"("")"), false},
        {"empty sig", with("sig", R"("")"), false},
        {"empty enc", with("enc", R"("")"), false},
        {"empty account", with("account", R"("")"), false},
        {"empty id", with("id", R"("")"), false},
        {"empty type", with("type", R"("")"), false},
        {"empty from", with("from", R"("")"), false},
        {"empty to", with("to", R"("")"), false},
        {"from with an escaped slash", with("from", R"("d\/1")"), false},
        // The routing ids are held to the rule the helper's readers use.
        {"from with a plain slash", with("from", R"("d/1")"), false},
        {"to is a dot", with("to", R"(".")"), false},
        {"from is two dots", with("from", R"("..")"), false},
        {"to with a tilde", with("to", R"("d~2")"), false},
        {"to of 256 characters", with("to", "\"" + std::string(256, 'd') + "\""), true},
        {"to of 257 characters", with("to", "\"" + std::string(257, 'd') + "\""), false},
        {"account with a slash", with("account", R"("a/c")"), false},
        {"account is a dot", with("account", R"(".")"), false},
        {"account with a space and an at sign", with("account", R"("me @x")"), true},
        {"id with an escape", with("id", R"("m\u0031")"), true},
        {"v -1", with("v", "-1"), false},
        {"v 1.5", with("v", "1.5"), false},
        {"v 1e0", with("v", "1e0"), false},
        {"v as text", with("v", R"("1")"), false},
        {"exp as text", with("exp", R"("2")"), false},
        {"no exp", with("exp", ""), false},
        {"no sig", with("sig", ""), false},
        {"created_at fractional", with("created_at", "1.0"), false},
        {"a second value after it", kEnvelope + " {}", false},
        {"white space around it", " \t\r\n" + kEnvelope + "\n ", true},
        {"an extra key", kEnvelope.substr(0, kEnvelope.size() - 1) + R"(,"note":{"a":[1,2]}})", true},
        {"v 4294967296", with("v", "4294967296"), true},
        {"v beyond u64", with("v", "18446744073709551616"), false},
        {"an unknown type", with("type", R"("teapot")"), true},
        {"a past exp", with("exp", "-100"), true},
        {"exp at the i64 bounds", with("exp", "-9223372036854775808"), true},
        {"exp beyond i64", with("exp", "9223372036854775808"), false},
        {"a named key twice", kEnvelope.substr(0, kEnvelope.size() - 1) + R"(,"to":"d3"})", false},
        {"an extra key twice", kEnvelope.substr(0, kEnvelope.size() - 1) + R"(,"x":1,"x":2})", true},
        {"an array", "[" + kEnvelope + "]", false},
        {"not UTF-8", with("id", "\"m\xFF\""), false},
        {"a control character", with("id", "\"m\x01\""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = envelope_shape_check(c.text);
        EXPECT_EQ(checked.ok(), c.passes);
        // Refusals share one code whatever the cause, so the cause cannot be told from the code
        // text.
        if (!checked.ok()) {
            EXPECT_EQ(code_text(checked.error()), "helper_protocol_error");
        }
    }
}

TEST(RelayEnvelopeView, FramesKeepTheEnvelopeBytes) {
    const std::string odd = R"({ "sig" : "s",  "v":1 , "id":"m1" })";
    struct Case {
        const char* name;
        std::string text;
        std::string t;  // empty: refused
        std::optional<std::string> envelope;
    } cases[] = {
        {"envelope with spaces and odd order", R"({"t":"envelope","envelope":   )" + odd + "  }", "envelope", odd},
        {"envelope first", R"({"envelope":[1, 2],"t":"envelope"})", "envelope", "[1, 2]"},
        {"no envelope key", R"({"t":"envelope"})", "envelope", std::nullopt},
        {"envelope null", R"({"t":"envelope","envelope":null})", "envelope", std::nullopt},
        {"envelope a text", R"({"t":"envelope","envelope":"x\"y"})", "envelope", R"("x\"y")"},
        {"an extra key", R"({"t":"pong","seq":{"a":1}})", "pong", std::nullopt},
        {"escaped kind", R"({"t":"p\u006fng"})", "pong", std::nullopt},
        {"escaped key", R"({"\u0074":"ack"})", "ack", std::nullopt},
        {"no t", R"({"envelope":{}})", "", std::nullopt},
        {"t twice", R"({"t":"pong","t":"ack"})", "", std::nullopt},
        {"t a number", R"({"t":1})", "", std::nullopt},
        {"not an object", R"(["pong"])", "", std::nullopt},
        {"trailing text", R"({"t":"pong"} x)", "", std::nullopt},
        {"two values", R"({"t":"pong"}{"t":"pong"})", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = read_frame(c.text);
        // An empty `t` in the table stands for refusal, so a row cannot describe an accepted frame
        // whose kind is empty.
        ASSERT_EQ(frame.ok(), !c.t.empty());
        if (!frame.ok())
            continue;
        EXPECT_EQ(frame->t, c.t);
        EXPECT_EQ(frame->envelope.has_value(), c.envelope.has_value());
        // The expectation above does not stop the test, so both optionals are checked again before
        // either is dereferenced.
        if (frame->envelope && c.envelope) {
            EXPECT_EQ(std::string(*frame->envelope), *c.envelope);
        }
    }
}

TEST(RelayEnvelopeView, DeliveryAndHeader) {
    // The id is wanted as text here, so `m\/1` is decoded to `m/1`; members that are not asked
    // for, nested or null, are passed over.
    const auto delivery = read_delivery(R"({"x":[{}],"type":"grant","id":"m\/1","more":null})");
    ASSERT_TRUE(delivery.ok());
    EXPECT_EQ(delivery->id, "m/1");
    EXPECT_EQ(delivery->type, "grant");
    const auto no_type = read_delivery(R"({"id":"m1"})");
    ASSERT_FALSE(no_type.ok());
    // The message names the absent key, and the test holds it to this exact wording.
    EXPECT_EQ(no_type.error().message, "missing field `type`");

    const auto header = read_header(kEnvelope);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->id, "m1");
    EXPECT_EQ(header->type, "grant");
    EXPECT_EQ(header->exp, 2);
    EXPECT_FALSE(read_header(with("exp", "2.5")).ok());

    const auto ciphertext = read_ciphertext(kEnvelope);
    ASSERT_TRUE(ciphertext.ok());
    EXPECT_EQ(ciphertext->v, 1u);
    EXPECT_EQ(ciphertext->account, "acc");
    EXPECT_EQ(ciphertext->ct, "Y3Q");
    // The texts are the characters inside the envelope text itself.
    EXPECT_GE(ciphertext->sig.data(), kEnvelope.data());
    EXPECT_LT(ciphertext->sig.data(), kEnvelope.data() + kEnvelope.size());
}

TEST(RelayEnvelopeView, BatchBodiesCopyTheTexts) {
    // The odd spaces and the key order b, a would be lost if the envelopes were parsed and written
    // again, so the expected bodies show that they are pasted in unchanged.
    const std::vector<std::string> two = {R"({ "id" : "m1" })", R"({"b":2,"a":1})"};
    // The id, unlike the envelopes, is escaped on its way in: the bare quote in the argument has a
    // backslash before it in the body.
    EXPECT_EQ(approval_envelopes_body("ap\"1", 1700000000, two),
              R"({"id":"ap\"1","exp":1700000000,"envelopes":[{ "id" : "m1" },{"b":2,"a":1}]})");
    EXPECT_EQ(approval_envelopes_body("a", -5, two), R"({"id":"a","exp":-5,"envelopes":[{ "id" : "m1" },{"b":2,"a":1}]})");
    // No envelopes still gives an empty array, not a missing key.
    EXPECT_EQ(approval_envelopes_body("a", 0, {}), R"({"id":"a","exp":0,"envelopes":[]})");
    EXPECT_EQ(envelopes_body(two), R"({"envelopes":[{ "id" : "m1" },{"b":2,"a":1}]})");
    EXPECT_EQ(envelopes_body({}), R"({"envelopes":[]})");
}

TEST(RelayEnvelopeView, ScannerGrammar) {
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    } cases[] = {
        {"literals", R"([true,false,null])", true},
        {"numbers", R"([0,-0,1.5,-2e10,3E+2,4e-1])", true},
        {"leading zero", R"([01])", false},
        {"bare minus", R"([-])", false},
        {"fraction without digits", R"([1.])", false},
        {"exponent without digits", R"([1e])", false},
        {"plus sign", R"([+1])", false},
        {"surrogate pair", R"("\ud83d\ude00")", true},
        {"lone high surrogate", R"("\ud83d")", false},
        {"lone low surrogate", R"("\ude00")", false},
        {"bad escape", R"("\x")", false},
        {"short unicode escape", R"("\u12")", false},
        {"unterminated string", R"("abc)", false},
        {"raw tab in a string", "\"a\tb\"", false},
        {"overlong UTF-8", "\"\xC0\xAF\"", false},
        {"UTF-8 surrogate", "\"\xED\xA0\x80\"", false},
        {"four-byte UTF-8", "\"\xF0\x9F\x98\x80\"", true},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"form feed around", "\f{}", false},
        {"trailing comma", R"([1,])", false},
        {"missing colon", R"({"a" 1})", false},
        {"key not a string", R"({a:1})", false},
        {"empty text", "", false},
        {"only white space", "  ", false},
        {"127 nested", std::string(127, '[') + std::string(127, ']'), true},
        {"128 nested", std::string(128, '[') + std::string(128, ']'), false},
        {"unclosed", R"({"a":[1,2})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan_json(c.text).ok(), c.reads);
    }
    // The raw string literal hands the backslashes to the scanner untouched. In the last pair,
    // D83D lies 3D and DE00 lies 200 above the base of its range, so the character is 10000 + 3D *
    // 400 + 200 = 1F600 in hexadecimal, which is F0 9F 98 80 in UTF-8.
    const auto decoded = scan_json(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(decoded.ok());
    // The span tells that its raw characters hold escapes; span_text() turns them into the text
    // they stand for.
    EXPECT_TRUE(decoded->escaped);
    EXPECT_EQ(span_text(*decoded).value(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace ct::relay_client
