// The strict record parsers of message payloads and stored texts: one refusal code, no detail.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ct-records/envelope.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/strict_parsers.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::kDecisionText;
using test::kDeviceText;
using test::kEnvelopeText;
using test::text_of;
using test::tree;

// The approval id "a" is no ULID, yet the stored-request parser reads it.
// parse_approval_request_json holds the id to its form, so the id test below swaps in a ULID
// before using this text.
const std::string kRequestStrictParsers =
    R"({"approval_id":"a","kind":"use","digest":"d","nonce":"n","exp":1,)"
    R"("requester":{"device_id":"dev-a","label":"Desk","os":"linux","protection":{"kind":"tpm2"}},)"
    R"("agent":{"runtime":"codex","cwd":"/w","user":"1000","pid":42},"credential":null,"operation":null,)"
    R"("purpose":"look","tier":"T1","min_level":"quick","scope_options":["per_use"],"requested_scope":"per_use",)"
    R"("merged_count":1,"delivery":{"mode":"banner","escalate_after_s":30}})";

// One parser: whether it read, and the code when it did not.
using Parser = std::function<std::string(std::string_view)>;

// R is deduced from the function pointer, so parsers of different record types all end up with the
// one Parser signature. A lambda does not match this parameter and goes into a table as a Parser
// directly.
template <class R>
Parser parser(Result<R> (*parse)(std::string_view)) {
    return [parse](std::string_view bytes) {
        const auto r = parse(bytes);
        // Code and message are joined with a colon, so any detail added to the message would break
        // a comparison with invalid_json:invalid_json. An error without a code shows as "no code".
        return r.ok() ? std::string("ok") : r.error().code.value_or("no code") + ":" + r.error().message;
    };
}

TEST(StrictRecordParsers, EachParserReadsItsRecordAndRefusesWithOneCode) {
    // Each valid text must end in its closing brace, because the loop below cuts the last
    // character to append more members.
    const struct {
        const char* name;
        Parser parse;
        std::string valid;
    } parsers[] = {
        {"pair accept", parser(&parse_pair_accept_json), R"({"token":"dG9r","joiner":)" + kDeviceText + "}"},
        {"pair confirm", parser(&parse_pair_confirm_json), R"({"sas":"123456","sig":"c2ln"})"},
        {"device revoke", parser(&parse_device_revoke_json), R"({"device_id":"d2"})"},
        {"presence hint", parser(&parse_presence_hint_json),
         R"({"device_id":"d1","state":"away","since":1,"sent_at":2})"},
        {"approval cancel", parser(&parse_approval_cancel_json), R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4"})"},
        {"approval escalate", parser(&parse_approval_escalate_json), R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4"})"},
        {"stored request", parser(&parse_stored_approval_request), kRequestStrictParsers},
        {"stored decision", parser(&parse_stored_approval_decision), kDecisionText},
        {"directive result", parser(&parse_directive_result_json), R"({"id":"i","ok":true,"error":null,"state":{}})"},
    };
    for (const auto& p : parsers) {
        // Shows first that the unaltered text reads, so that a refusal of its wrapped or extended
        // copy comes from the change made to it.
        EXPECT_EQ(p.parse(p.valid), "ok") << p.name;
        // Trailing text, an array, a repeated member and a missing member: the one code, no detail.
        for (const std::string& bad : {std::string(R"({"approval_id":"a"} trailing)"), "[" + p.valid + "]",
                                       p.valid.substr(0, p.valid.size() - 1) + R"(,"x":1,"x":2})", std::string("{}"),
                                       std::string("")}) {
            // The repeated member x is an unknown name. The next test shows that pair accept keeps
            // a single x, so there it is the repetition that is refused. The empty text is covered
            // too, as input that holds no JSON value at all.
            EXPECT_EQ(p.parse(bad), "invalid_json:invalid_json") << p.name << ": " << bad;
        }
    }
}

TEST(StrictRecordParsers, ExtraMembersAreKeptAndWrittenBack) {
    const std::string text = R"({"token":"dG9r","joiner":)" + kDeviceText + R"(,"x":{"y":[1]}})";
    const auto accept = parse_pair_accept_json(text);
    ASSERT_TRUE(accept.ok());
    EXPECT_EQ(accept->extra_fields, tree(R"({"x":{"y":[1]}})"));
    // The receiver answers with the same payload as a complete request.
    PairCompleteRequest echoed{accept->token, accept->joiner, accept->extra_fields};
    // Equality with the whole input means that token, joiner and the extra come out in input
    // order, and that nothing is lost or added on the way through the two types.
    EXPECT_EQ(text_of(to_json(echoed)), text);
    // The array holds a good token and joiner in the right order, so the refusal is about the
    // shape: the record is not read by position.
    const auto array = parse_pair_accept_json(R"(["dG9r",)" + kDeviceText + "]");
    ASSERT_FALSE(array.ok());
    EXPECT_EQ(array.error().code, "invalid_json");
}

// Every id a peer's record brings in is held to its form where the record is read: a device id
// (base64url, as this system's ULIDs and derived ids are), an approval id (a ULID), an account
// id (printable ASCII without quote, backslash or slash, not "." or ".."), or an audience (a
// device id or "*"). Anything else is refused with the reader's own invalid code.
TEST(StrictRecordParsers, PeerReadersRefuseIdsOutsideTheirForm) {
    enum class Form { device, approval, account, audience };
    const std::string approval_id = "01J9ZQ4V7KX3M2N8P5R6S0T1W4";
    // Both base texts get a ULID first, or the rows that test the requester and the approver would
    // already fail on the approval id.
    const std::string request = edit(kRequestStrictParsers, "/approval_id", "\"" + approval_id + "\"");
    const std::string decision = edit(kDecisionText, "/approval_id", "\"" + approval_id + "\"");
    const std::string grant =
        R"({"kind":"grant","jti":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","iss":"dev-a","iss_alg":"ES256","iss_kind":"device",)"
        R"("aud":"dev-b","scope":{"level":"credential","credential":"gh/main","max_tier":"T1"},)"
        R"("nbf":1718000000,"exp":1718086400,"origin":"settings","sig":"AAAA"})";
    const std::string directive =
        R"({"kind":"directive","id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","iss":"dev-a","iss_alg":"ES256","iss_kind":"device",)"
        R"("aud":"dev-b","op":"set_mode","args":{"mode":"strict"},"nonce":"n0nce","exp":1718000600,"sig":"AAAA"})";
    // read_directive_args takes a parsed tree and the op, so this adapter parses first. Text that
    // does not parse gives "unparsed", which matches neither "ok" nor "invalid" and so fails the
    // test instead of passing as a refusal.
    const auto directive_args = [](DirectiveOp op) {
        return [op](std::string_view text) {
            const auto tree = parse_json_strict(text);
            if (!tree)
                return std::string("unparsed");
            const auto read = read_directive_args(op, *tree);
            return read.ok() ? std::string("ok") : std::string("invalid");
        };
    };
    // The result is reduced to two words, so the envelope rows check that a bad id is refused and
    // leave the error text open.
    const Parser envelope = [](std::string_view text) {
        const auto read = from_json<Envelope>(text);
        return read.ok() ? std::string("ok") : std::string("invalid");
    };
    // Where refused holds code and message, both are pinned. The grant and directive record rows
    // give the code alone, so their message may carry more.
    const struct {
        const char* name;
        Parser parse;
        std::string valid;
        const char* pointer;
        Form form;
        std::string refused;  // what the reader answers to an id of another form
    } readers[] = {
        {"pair accept joiner", parser(&parse_pair_accept_json), R"({"token":"dG9r","joiner":)" + kDeviceText + "}",
         "/joiner/device_id", Form::device, "invalid_json:invalid_json"},
        {"device record", parser(&parse_device_record_json), kDeviceText, "/device_id", Form::device,
         "invalid_json:invalid_json"},
        {"device revoke", parser(&parse_device_revoke_json), R"({"device_id":"d2"})", "/device_id", Form::device,
         "invalid_json:invalid_json"},
        {"presence hint", parser(&parse_presence_hint_json), R"({"device_id":"d1","state":"away","since":1,"sent_at":2})",
         "/device_id", Form::device, "invalid_json:invalid_json"},
        {"approval cancel", parser(&parse_approval_cancel_json), R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4"})",
         "/approval_id", Form::approval, "invalid_json:invalid_json"},
        {"approval escalate", parser(&parse_approval_escalate_json), R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4"})",
         "/approval_id", Form::approval, "invalid_json:invalid_json"},
        {"request id", parser(&parse_approval_request_json), request, "/approval_id", Form::approval,
         "invalid_json:invalid_json"},
        {"request requester", parser(&parse_approval_request_json), request, "/requester/device_id", Form::device,
         "invalid_json:invalid_json"},
        {"decision id", parser(&parse_approval_decision_json), decision, "/approval_id", Form::approval,
         "invalid_json:invalid_json"},
        {"decision approver", parser(&parse_approval_decision_json), decision, "/approver", Form::device,
         "invalid_json:invalid_json"},
        {"grant issuer", parser(&parse_grant_json), grant, "/iss", Form::device, "invalid_json"},
        {"grant audience", parser(&parse_grant_json), grant, "/aud", Form::audience, "invalid_json"},
        {"directive issuer", parser(&parse_directive_json), directive, "/iss", Form::device, "invalid_json"},
        {"directive audience", parser(&parse_directive_json), directive, "/aud", Form::audience, "invalid_json"},
        {"revoke_device args", directive_args(DirectiveOp::revoke_device), R"({"device_id":"d2"})", "/device_id",
         Form::device, "invalid"},
        {"cancel_approval args", directive_args(DirectiveOp::cancel_approval),
         R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4"})", "/approval_id", Form::approval, "invalid"},
        {"envelope account", envelope, kEnvelopeText, "/account", Form::account, "invalid"},
        {"envelope sender", envelope, kEnvelopeText, "/from", Form::device, "invalid"},
        {"envelope recipient", envelope, kEnvelopeText, "/to", Form::device, "invalid"},
    };
    // Ids as JSON string texts, and the forms each one has.
    const std::string longest(256, 'A');
    const struct {
        // The JSON text of the value, quotes included, so the table can also offer the number 1,
        // and escapes that become control characters only once parsed.
        std::string json;
        // The approval form is the narrowest. A ULID's 26 characters of 5 bits could carry 130
        // bits but it has 128, so the first character may be at most 7 and the id that starts with
        // 8 fails. That id still passes as a device id.
        bool device, approval, account, audience;
    } ids[] = {
        {"\"d1\"", true, false, true, true},
        {"\"" + approval_id + "\"", true, true, true, true},
        {"\"AAAAAAAAAAAAAAAAAAAAAA\"", true, false, true, true},  // 16 bytes in base64url
        {"\"a-b_c\"", true, false, true, true},
        {"\"" + longest + "\"", true, false, true, true},
        {"\"" + longest + "A\"", false, false, false, false},
        {"\"*\"", false, false, true, true},
        {"\"me@example.com\"", false, false, true, false},
        {"\"unregistered:d1\"", false, false, true, false},
        {"\"\"", false, false, false, false},
        {"\".\"", false, false, false, false},
        {"\"..\"", false, false, false, false},
        {"\"a/b\"", false, false, false, false},
        {R"("a\"b")", false, false, false, false},
        {R"("a\\b")", false, false, false, false},
        {R"("a\tb")", false, false, false, false},
        {R"("01J9ZQ4V7KX3M2N8P5R6S0T1W\n")", false, false, false, false},
        {R"("\u00e9")", false, false, false, false},
        {"\"ap-1\"", true, false, true, true},
        {"\"01j9zq4v7kx3m2n8p5r6s0t1w4\"", true, false, true, true},  // lower case
        {"\"81J9ZQ4V7KX3M2N8P5R6S0T1W4\"", true, false, true, true},  // more than 48 bits of time
        {"\"01J9ZQ4V7KX3M2N8P5R6S0T1WI\"", true, false, true, true},  // I is not Crockford
        {"\"01J9ZQ4V7KX3M2N8P5R6S0T1W\"", true, false, true, true},   // 25 characters
        {"1", false, false, false, false},
    };
    for (const auto& r : readers) {
        // An assertion and not an expectation: if the base text does not read, refusals of its
        // edited copies prove nothing.
        ASSERT_EQ(r.parse(r.valid), "ok") << r.name;
        for (const auto& id : ids) {
            // Audience is the fallback of this chain, so a new Form value without its own branch
            // would be judged by the audience column.
            const bool accepted = r.form == Form::device     ? id.device
                                  : r.form == Form::approval ? id.approval
                                  : r.form == Form::account  ? id.account
                                                             : id.audience;
            // Every id is put into the valid text afresh, so one member differs at a time. The
            // star shows the effect: as the grant's aud it reads, as its iss it is refused.
            const std::string text = edit(r.valid, r.pointer, id.json);
            const std::string got = r.parse(text);
            // A refusal is compared by prefix, cut to the length of refused. A wrongly accepted id
            // leaves "ok", which is shorter than any expected refusal and so cannot match.
            if (accepted)
                EXPECT_EQ(got, "ok") << r.name << ": " << id.json;
            else
                EXPECT_EQ(got.substr(0, r.refused.size()), r.refused) << r.name << ": " << id.json;
        }
    }
}

}  // namespace
}  // namespace ct::records
