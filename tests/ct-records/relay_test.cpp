// Relay control results: both shapes, every kind's value, the completion params and the binding.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/relay.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::tree;

// A device record spliced as raw text into the pair_completed inputs. The written form is compared
// with it byte for byte, so its members stand in the order the writer emits them, and the null
// `ak_q`, `ak_s` and `attestation` must come back as null rather than be left out.
const std::string kDevice =
    R"({"device_id":"d1","label":"L","os":"linux","key_kind":"tpm2","dk_pub":{"kty":"EC"},"ak_q":null,"ak_s":null,)"
    R"("caps":[],"attestation":null})";
// One missing member refuses a whole `pending` list, so this envelope is complete; the "pending
// without ct" row holds the same text minus `ct`.
const std::string kEnvelope =
    R"({"v":1,"type":"grant","id":"m1","account":"a","from":"d1","to":"d2","created_at":1,"exp":2,"enc":"E","ct":"C","sig":"S"})";

Result<RelayControlResult> read(const std::string& text) { return from_json<RelayControlResult>(text); }

// A row passes by being refused or by reading to a record equal to the one read from `same_as`.
// Comparing records rather than text lets object form, array form and differing member order stand
// against each other: `["ok",{"ok":true}]` and the object with `value` first must both equal
// `ok_object`.
TEST(RelayControl, ShapesTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string same_as;  // reads like this input; empty: refused with `error`
        // When this and `same_as` are both empty, a refusal with whatever message passes, as in
        // the rows "kind case" and "failure unknown".
        std::string error;
    };
    const std::string ok_object = R"({"kind":"ok","value":{"ok":true}})";
    // The record in `value` depends on `kind`, so a `value` that comes first must still be read by
    // the rule its later `kind` picks. Those rules differ: `recovered` takes an array of its 4
    // members and drops an unnamed one, while `authenticated` refuses both. 9223372036854775808 is
    // 2^63, one above the largest i64, whereas -5 reads because `exp` is signed. In these messages
    // a refused number is quoted but a refused text is not.
    const Case cases[] = {
        {"value first", R"({"value":{"ok":true},"kind":"ok"})", ok_object, ""},
        {"array", R"(["ok",{"ok":true}])", ok_object, ""},
        {"kind as unit map", R"({"kind":{"ok":null},"value":{"ok":true}})", ok_object, ""},
        {"array of one", R"(["ok"])", "", "invalid length 1, expected struct RelayControlResult with 2 elements"},
        {"empty array", R"([])", "", "invalid length 0, expected struct RelayControlResult with 2 elements"},
        {"array of three", R"(["ok",{"ok":true},1])", "", "invalid length 3, expected fewer elements in array"},
        {"no value", R"({"kind":"ok"})", "", "missing field `value`"},
        {"no kind", R"({"value":{}})", "", "missing field `kind`"},
        {"third member", R"({"kind":"ok","value":{"ok":true},"x":1})", "",
         "unknown field `x`, expected `kind` or `value`"},
        {"unknown kind", R"({"kind":"teapot","value":{}})", "",
         "unknown variant `teapot`, expected one of `authenticated`, `registered`, `recovered`, `pair_started`, "
         "`pair_completed`, `accepted`, `ok`, `challenge`, `pending`, `failure`"},
        {"kind case", R"(["OK",{"ok":true}])", "", ""},
        {"text", R"("ok")", "", "invalid type: string (value not shown), expected struct RelayControlResult"},
        {"authenticated", R"({"kind":"authenticated","value":{"account_id":"acc"}})",
         R"(["authenticated",{"account_id":"acc"}])", ""},
        {"authenticated extra", R"({"kind":"authenticated","value":{"account_id":"acc","x":1}})", "",
         "unknown field `x`, expected `account_id`"},
        {"authenticated array", R"({"kind":"authenticated","value":["acc"]})", "",
         "invalid type: sequence, expected struct Authenticated"},
        {"recovered array", R"({"kind":"recovered","value":[true,"a","d","c"]})",
         R"({"kind":"recovered","value":{"ok":true,"account_id":"a","device_id":"d","recovery_code":"c"}})", ""},
        {"recovered extra dropped",
         R"({"kind":"recovered","value":{"ok":true,"account_id":"a","device_id":"d","recovery_code":"c","more":1}})",
         R"({"kind":"recovered","value":[true,"a","d","c"]})", ""},
        {"recovered short", R"({"kind":"recovered","value":[true,"a","d"]})", "",
         "invalid length 3, expected struct RecoverAccountResponse with 4 elements"},
        {"recovered no code", R"({"kind":"recovered","value":{"ok":true,"account_id":"a","device_id":"d"}})", "",
         "missing field `recovery_code`"},
        {"failure map", R"({"kind":"failure","value":{"bad_envelope":null}})", R"(["failure","bad_envelope"])", ""},
        {"failure empty map", R"({"kind":"failure","value":{"bad_envelope":{}}})", R"(["failure","bad_envelope"])", ""},
        {"failure empty map value first", R"({"value":{"bad_envelope":{}},"kind":"failure"})",
         R"(["failure","bad_envelope"])", ""},
        {"failure empty map array", R"(["failure",{"bad_envelope":{}}])", R"(["failure","bad_envelope"])", ""},
        {"failure unknown", R"(["failure","teapot"])", "", ""},
        {"accepted", R"(["accepted",{"accepted":3,"x":[1]}])", R"({"value":{"x":[1],"accepted":3},"kind":"accepted"})",
         ""},
        {"accepted negative", R"(["accepted",{"accepted":-1}])", "", "invalid value: integer `-1`, expected u64"},
        {"accepted fraction", R"(["accepted",{"accepted":1.5}])", "", "invalid type: floating point `1.5`, expected u64"},
        {"pending empty", R"(["pending",[]])", R"({"kind":"pending","value":[]})", ""},
        {"pending not a list", R"(["pending",{}])", "", "invalid type: map, expected a sequence"},
        {"pending without ct",
         R"(["pending",[{"v":1,"type":"grant","id":"m1","account":"a","from":"d1","to":"d2","created_at":1,"exp":2,"enc":"E","sig":"S"}]])",
         "", "missing field `ct`"},
        {"challenge negative", R"(["challenge",{"challenge":"c","exp":-5}])",
         R"({"value":{"exp":-5,"challenge":"c"},"kind":"challenge"})", ""},
        {"challenge beyond i64", R"(["challenge",{"challenge":"c","exp":9223372036854775808}])", "",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"ok false", R"(["ok",{"ok":false}])", R"({"kind":"ok","value":{"ok":false}})", ""},
        {"ok text", R"(["ok",{"ok":"true"}])", "", "invalid type: string (value not shown), expected a boolean"},
        {"ok array", R"(["ok",[true]])", "", "invalid type: sequence, expected struct OkResponse"},
    };
    for (const auto& c : cases) {
        const auto got = read(c.input);
        // The empty text marks a refusal, so a row that should read must name some text here, if
        // only the other shape of its own input.
        if (c.same_as.empty()) {
            // A fatal assertion, because the lines below ask for error(), which has a meaning only
            // after a failed read.
            ASSERT_FALSE(got.ok()) << c.name;
            if (!c.error.empty()) {
                EXPECT_EQ(got.error().message, c.error) << c.name;
            }
        } else {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
            const auto other = read(c.same_as);
            // The reference text is read by the same code; were it refused, the comparison below
            // would dereference a result that holds no record.
            ASSERT_TRUE(other.ok()) << c.name;
            EXPECT_EQ(*got, *other) << c.name;
        }
    }
    // The table would not notice both sides being misread in the same way, so a few results are
    // also held against fixed values.
    const auto ok = read(ok_object);
    EXPECT_EQ(ok->kind(), RelayControlKind::ok);
    // std::get throws unless the variant holds exactly this type, so the chosen alternative is
    // checked along with its content.
    EXPECT_TRUE(std::get<OkResponse>(ok->value).ok);
    EXPECT_EQ(std::get<RelayControlError>(read(R"(["failure","rate_limited"])")->value), RelayControlError::rate_limited);
    EXPECT_TRUE(std::get<std::vector<Envelope>>(read(R"(["pending",[]])")->value).empty());
    // The closing `]]` ends first the envelope list and then the two-element result around it.
    EXPECT_EQ(std::get<std::vector<Envelope>>(read(R"(["pending",[)" + kEnvelope + "]]")->value).size(), 1u);
}

TEST(RelayControl, AnswerRecordsKeepWhatTheirRulesSay) {
    // registered: extras kept, the recovery code in three states.
    const auto plain = read(R"(["registered",{"account_id":"a","device_id":"d","x":{"b":1}}])");
    ASSERT_TRUE(plain.ok());
    // A reference into `plain`, which therefore has to stay alive and unchanged while it is used.
    const auto& registered = std::get<RegisterDeviceResponse>(plain->value);
    // Absent is asked for by name because a null code is a different state, one that must be
    // written back as null.
    EXPECT_TRUE(registered.recovery_code.absent());
    EXPECT_EQ(registered.extra_fields, tree(R"({"x":{"b":1}})"));
    // Each fragment brings its own leading comma, so the empty one still leaves a valid object,
    // `{"account_id":"a","device_id":"d"}`.
    for (const std::string code : {"", R"(,"recovery_code":null)", R"(,"recovery_code":"c")"}) {
        const std::string text = R"({"account_id":"a","device_id":"d")" + code + "}";
        const auto r = from_json<RegisterDeviceResponse>(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(to_value(*r), tree(text));
        const auto written = to_json(*r);
        // Equal bytes also pin the member order and the lack of spaces, so `text` has to be
        // written in the writer's own form.
        EXPECT_EQ(std::string(written.data(), written.size()), text);
    }

    // pair_completed: a null account is none, and none is left out.
    const auto completed = read(R"(["pair_completed",{"pairing_id":"p","initiator":)" + kDevice + R"(,"account_id":null}])");
    ASSERT_TRUE(completed.ok());
    const auto& pair = std::get<PairCompleteResponse>(completed->value);
    EXPECT_FALSE(pair.account_id.has_value());
    // Unlike `recovery_code` above, null and absent are one state here: a null that was read is
    // not written back.
    EXPECT_FALSE(to_value(pair).contains("account_id"));
    const auto written = to_json(pair);
    // The expected text is the input without its `account_id` member.
    EXPECT_EQ(std::string(written.data(), written.size()), R"({"pairing_id":"p","initiator":)" + kDevice + "}");
    EXPECT_EQ(std::get<PairCompleteResponse>(read(R"(["pair_completed",{"pairing_id":"p","initiator":)" + kDevice +
                                                  R"(,"account_id":"acc"}])")
                                                 ->value)
                  .account_id,
              "acc");
    // The failure arises inside `initiator`, and the message is the inner record's own: it names
    // `device_id` but not the member that holds it.
    EXPECT_EQ(read(R"(["pair_completed",{"pairing_id":"p","initiator":{}}])").error().message,
              "missing field `device_id`");
}

// Each answer record written as a value and read back is the same record.
template <class T>
void expect_value_round_trip(const std::string& text) {
    const auto record = from_json<T>(text);
    ASSERT_TRUE(record.ok()) << text << ": " << record.error().message;
    const Json value = to_value(*record);
    // Reading the value form, not the text again, makes to_value and from_value answer for each
    // other: a member that one writes and the other refuses fails here.
    const auto again = from_value<T>(value);
    ASSERT_TRUE(again.ok()) << text;
    EXPECT_EQ(*again, *record) << text;
}

TEST(RelayControl, ValueFormsReadBack) {
    // 18446744073709551615 is 2^64-1, the largest u64. A detour through a double would round it to
    // 2^64 and lose the count.
    expect_value_round_trip<AcceptedResponse>(R"({"accepted":18446744073709551615,"n":null})");
    expect_value_round_trip<PairStartResponse>(R"({"pairing_id":"p","e":[1,"x"]})");
    expect_value_round_trip<PairCompleteResponse>(R"({"pairing_id":"p","initiator":)" + kDevice + R"(,"account_id":"a"})");
    // Without an account the value has no such member, so this covers reading none back from its
    // absence.
    expect_value_round_trip<PairCompleteResponse>(R"({"pairing_id":"p","initiator":)" + kDevice + "}");
    // This `exp` is -2^63, the lowest i64; negating it would overflow, so it must be read with its
    // sign.
    expect_value_round_trip<ChallengeResponse>(R"({"challenge":"c","exp":-9223372036854775808})");
    expect_value_round_trip<RegisterDeviceResponse>(R"({"account_id":"a","device_id":"d","recovery_code":null,"z":1})");
    expect_value_round_trip<OkResponse>(R"({"ok":true,"detail":"fine"})");
    expect_value_round_trip<RecoverAccountResponse>(R"({"ok":true,"account_id":"a","device_id":"d","recovery_code":"c"})");
    // A round trip cannot show that `x` is dropped, since both records would lack it alike. The
    // written value is therefore compared with the four named members.
    const auto recovered = from_json<RecoverAccountResponse>(R"({"ok":true,"account_id":"a","device_id":"d","recovery_code":"c","x":1})");
    EXPECT_EQ(to_value(*recovered), tree(R"({"ok":true,"account_id":"a","device_id":"d","recovery_code":"c"})"));
}

TEST(RelayControl, CompleteParams) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads
    };
    // The inner result may take either shape whatever the outer one is. Array length counts
    // elements and not their content, so the trailing null in "array of three" still makes it 3
    // and refuses it.
    const Case cases[] = {
        {"array", R"(["j1",["ok",{"ok":true}]])", ""},
        {"object", R"({"result":{"kind":"ok","value":{"ok":true}},"id":"j1"})", ""},
        {"result text", R"({"id":"j1","result":"ok"})",
         "invalid type: string (value not shown), expected struct RelayControlResult"},
        {"result number", R"(["j1",7])", "invalid type: integer `7`, expected struct RelayControlResult"},
        {"third member", R"({"id":"j1","result":["ok",{"ok":true}],"x":1})", "unknown field `x`, expected `id` or `result`"},
        {"no result", R"({"id":"j1"})", "missing field `result`"},
        {"array of one", R"(["j1"])", "invalid length 1, expected struct RelayControlCompleteParams with 2 elements"},
        {"array of three", R"(["j1",["ok",{"ok":true}],null])", "invalid length 3, expected fewer elements in array"},
        {"id number", R"([1,["ok",{"ok":true}]])", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        const auto p = from_json<RelayControlCompleteParams>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message;
            // Rows that read share the id `j1` and the kind `ok`; a row with other values would
            // need its own expected ones.
            EXPECT_EQ(p->id, "j1");
            EXPECT_EQ(p->result.kind(), RelayControlKind::ok);
        } else {
            ASSERT_FALSE(p.ok()) << c.name;
            EXPECT_EQ(p.error().message, c.error) << c.name;
        }
    }
}

TEST(RelayControl, BindingValue) {
    // The three texts are assigned by position, so the order of the fields in RelayBinding decides
    // which is which; the differing values would expose a swap.
    const RelayBinding binding{"https://relay.example", "d1", "acc"};
    const Json value = to_value(binding);
    EXPECT_EQ(value, tree(R"({"relay_url":"https://relay.example","device_id":"d1","account_id":"acc"})"));
    const auto text = to_json(binding);
    // Besides the members, the text fixes their order: `relay_url`, `device_id`, `account_id`.
    EXPECT_EQ(std::string(text.data(), text.size()),
              R"({"relay_url":"https://relay.example","device_id":"d1","account_id":"acc"})");
}

}  // namespace
}  // namespace ct::records
