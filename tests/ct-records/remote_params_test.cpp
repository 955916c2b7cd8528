// The params of the remote operations: the canonical-then-strict road, each record's members,
// and the four operations that choose between two records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "ct-records/remote_params.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::kDeviceText;
using test::kEnvelopeText;
using test::removed;
using test::text_of;
using test::tree;

using ParamsRoad = std::function<Result<std::string>(const Json&)>;

// read_params, then the record's canonical text (what a writer of the record sends again).
template <class R>
ParamsRoad params_of() {
    // The lambda captures nothing and hides the record type behind one signature, so that readers
    // of different records can stand in one table. It yields text because text can be compared
    // across all of them.
    return [](const Json& v) -> Result<std::string> {
        // A failed read leaves the lambda here with its own error, so the tests see the code and
        // message of read_params unchanged.
        CT_ASSIGN_OR_RETURN(const R read, read_params<R>(v));
        return to_canonical_json(read);
    };
}

// Every failure of the road is the one code, with nothing said about the input.
void expect_invalid_json(const Result<std::string>& got, const std::string& name) {
    // A fatal assertion in a helper returns from the helper only. The caller's loop goes on, and
    // so must not use the result as if this check had ended the test.
    ASSERT_FALSE(got.ok()) << name << " read as " << *got;
    // Code and message are the same word: the caller learns that the params were refused, but not
    // which member was at fault.
    EXPECT_EQ(got.error().code, "invalid_json") << name;
    EXPECT_EQ(got.error().message, "invalid_json") << name;
}

// Kept as text so it can be spliced into JSON as a bare number, or with a leading "-" for the
// negative side. The largest magnitude that reads is one less, as the row with -9007199254740991
// shows.
const std::string kParamsTooBig = "9007199254740992";  // 2^53

// Inputs pass through the canonical form before the strict reading, and that decides the number
// rows: 15.0 and 1.5e1 both become 15 and read as integers, while 15.5 keeps its fraction and is
// refused. 2^53 is refused wherever it stands, even in an array inside an unnamed member.
TEST(RemoteParams, EdgeTable) {
    struct Case {
        const char* name;
        // Typed as a function so that one loop can run readers of different records.
        ParamsRoad read;
        std::string input;
        // Members are in sorted order here, whatever the input's order was: `sas`, `confirmed`
        // comes back as `confirmed`, `exclude_global`, `sas`. Defaults that the reader filled in
        // show up too.
        std::string written;  // the canonical text read back; empty: refused
    };
    // This text is already canonical, since `envelopes` sorts before `stage`, so it serves as both
    // input and expected output. Other rows replace one member of it through edit().
    const std::string ack_empty = R"({"envelopes":[],"stage":"spooled"})";
    // Missing and null are separate cases. A missing `limit` becomes 50 but a null one is refused;
    // a null `after` or `agent_pid` in the list params counts as missing and is not written back;
    // `last_error` is written as null either way. Ranges are tested at both sides of the edge:
    // 65535 and 65536 for `limit`, 4294967295 and 4294967296 for `agent_pid`. Arrays read for the
    // grant list and the confirm intent, with trailing members left off, but not for wait, status
    // or audit.
    const Case cases[] = {
        {"grant list {}", params_of<GrantListParams>(), "{}", R"({"limit":50})"},
        {"grant list []", params_of<GrantListParams>(), "[]", R"({"limit":50})"},
        {"grant list [after, limit]", params_of<GrantListParams>(), R"(["g7",3])", R"({"after":"g7","limit":3})"},
        {"grant list after null", params_of<GrantListParams>(), R"({"after":null})", R"({"limit":50})"},
        {"grant list limit 65535", params_of<GrantListParams>(), R"({"limit":65535})", R"({"limit":65535})"},
        {"grant list limit 65536", params_of<GrantListParams>(), R"({"limit":65536})", ""},
        {"grant list limit null", params_of<GrantListParams>(), R"({"limit":null})", ""},
        {"grant list third member", params_of<GrantListParams>(), R"({"after":"g","limit":1,"x":"s"})", ""},
        {"grant list three elements", params_of<GrantListParams>(), R"(["g",1,"s"])", ""},
        {"pending agent_pid null", params_of<PendingListParams>(), R"({"agent_pid":null})", "{}"},
        {"pending without agent_pid", params_of<PendingListParams>(), "{}", "{}"},
        {"pending agent_pid 42", params_of<PendingListParams>(), R"({"agent_pid":42})", R"({"agent_pid":42})"},
        {"pending agent_pid 2^32-1", params_of<PendingListParams>(), R"({"agent_pid":4294967295})",
         R"({"agent_pid":4294967295})"},
        {"pending agent_pid -1", params_of<PendingListParams>(), R"({"agent_pid":-1})", ""},
        {"pending agent_pid 2^32", params_of<PendingListParams>(), R"({"agent_pid":4294967296})", ""},
        {"for agent without agent_pid", params_of<PendingForAgentParams>(), "{}", ""},
        {"for agent agent_pid null", params_of<PendingForAgentParams>(), R"({"agent_pid":null})", ""},
        {"for agent agent_pid 7", params_of<PendingForAgentParams>(), R"({"agent_pid":7})", R"({"agent_pid":7})"},
        {"wait 15.0", params_of<WaitParams>(), R"({"approval_id":"a","max_wait_ms":15.0})",
         R"({"approval_id":"a","max_wait_ms":15})"},
        {"wait 1.5e1", params_of<WaitParams>(), R"({"approval_id":"a","max_wait_ms":1.5e1})",
         R"({"approval_id":"a","max_wait_ms":15})"},
        {"wait 15.5", params_of<WaitParams>(), R"({"approval_id":"a","max_wait_ms":15.5})", ""},
        {"wait 2^53", params_of<WaitParams>(), R"({"approval_id":"a","max_wait_ms":)" + kParamsTooBig + "}", ""},
        {"wait without max_wait_ms", params_of<WaitParams>(), R"({"approval_id":"a"})", ""},
        {"wait as array", params_of<WaitParams>(), R"(["a",15])", ""},
        {"status last_error missing", params_of<RelayStatusParams>(), R"({"connected":true,"since":-5})",
         R"({"connected":true,"last_error":null,"since":-5})"},
        {"status last_error null", params_of<RelayStatusParams>(),
         R"({"connected":true,"last_error":null,"since":-5})", R"({"connected":true,"last_error":null,"since":-5})"},
        {"status last_error text", params_of<RelayStatusParams>(),
         R"({"connected":false,"last_error":"relay_unreachable","since":9})",
         R"({"connected":false,"last_error":"relay_unreachable","since":9})"},
        {"status connected 1", params_of<RelayStatusParams>(), R"({"connected":1,"since":0})", ""},
        {"status as array", params_of<RelayStatusParams>(), R"([true,null,0])", ""},
        {"confirm intent", params_of<PairConfirmIntent>(), R"({"sas":"123456","confirmed":true})",
         R"({"confirmed":true,"exclude_global":false,"sas":"123456"})"},
        {"confirm intent exclude_global true", params_of<PairConfirmIntent>(),
         R"({"sas":"123456","confirmed":false,"exclude_global":true})",
         R"({"confirmed":false,"exclude_global":true,"sas":"123456"})"},
        {"confirm intent exclude_global null", params_of<PairConfirmIntent>(),
         R"({"sas":"123456","confirmed":true,"exclude_global":null})", ""},
        {"confirm intent extra member", params_of<PairConfirmIntent>(),
         R"({"sas":"123456","confirmed":true,"x":"s"})", ""},
        {"confirm intent array", params_of<PairConfirmIntent>(), R"(["123456",true])",
         R"({"confirmed":true,"exclude_global":false,"sas":"123456"})"},
        {"confirm intent array of one", params_of<PairConfirmIntent>(), R"(["123456"])", ""},
        {"confirm intent array of four", params_of<PairConfirmIntent>(), R"(["123456",true,false,1])", ""},
        {"ack [] spooled", params_of<RelayOutboundAckParams>(), ack_empty, ack_empty},
        {"ack Spooled", params_of<RelayOutboundAckParams>(), edit(ack_empty, "/stage", R"("Spooled")"), ""},
        {"ack {accepted:null}", params_of<RelayOutboundAckParams>(), edit(ack_empty, "/stage", R"({"accepted":null})"),
         R"({"envelopes":[],"stage":"accepted"})"},
        {"ack {accepted:{}}", params_of<RelayOutboundAckParams>(), edit(ack_empty, "/stage", R"({"accepted":{}})"), ""},
        {"ack an envelope", params_of<RelayOutboundAckParams>(),
         edit(ack_empty, "/envelopes", "[" + kEnvelopeText + "]"),
         R"({"envelopes":[{"account":"a","created_at":1,"ct":"C","enc":"E","exp":2,"from":"d1","id":"m1",)"
         R"("sig":"S","to":"d2","type":"grant","v":1}],"stage":"spooled"})"},
        {"ack an envelope that is text", params_of<RelayOutboundAckParams>(),
         edit(ack_empty, "/envelopes", R"(["e"])"), ""},
        {"inbound envelope text", params_of<RelayInboundParams>(), R"({"envelope":"e"})", ""},
        {"inbound 2^53 inside the envelope", params_of<RelayInboundParams>(),
         R"({"envelope":)" + edit(kEnvelopeText, "/zz", kParamsTooBig) + "}", ""},
        {"inbound 2^53 deep in an unnamed member", params_of<RelayInboundParams>(),
         R"({"envelope":)" + kEnvelopeText + R"(,"zz":[{"a":[)" + kParamsTooBig + "]}]}", ""},
        {"inbound -2^53+1 in an unnamed member", params_of<RelayInboundParams>(),
         R"({"envelope":)" + kEnvelopeText + R"(,"zz":-9007199254740991})",
         R"({"envelope":{"account":"a","created_at":1,"ct":"C","enc":"E","exp":2,"from":"d1","id":"m1",)"
         R"("sig":"S","to":"d2","type":"grant","v":1},"zz":-9007199254740991})"},
        {"poll 0", params_of<RelayOutboundPollParams>(), R"({"max_wait_ms":0})", R"({"max_wait_ms":0})"},
        {"sign identity", params_of<SignIdentityParams>(), R"({"payload_b64":""})", R"({"payload_b64":""})"},
        {"rename without label", params_of<DeviceRenameParams>(), R"({"device_id":"d"})", ""},
        {"audit since negative", params_of<QueryAuditArgs>(), R"({"since":-1,"limit":0})", R"({"limit":0,"since":-1})"},
        {"audit as array", params_of<QueryAuditArgs>(), R"([0,1])", ""},
        {"presence {away:null}", params_of<PresenceHint>(),
         R"({"device_id":"d","state":{"away":null},"since":1,"sent_at":2.0})",
         R"({"device_id":"d","sent_at":2,"since":1,"state":"away"})"},
        {"presence Away", params_of<PresenceHint>(), R"({"device_id":"d","state":"Away","since":1,"sent_at":2})", ""},
    };
    for (const auto& c : cases) {
        // tree() turns the text into a value first, because these readers take a parsed value and
        // not text.
        const auto got = c.read(tree(c.input));
        // An empty record is written as "{}", so the empty text is free to mean a refusal.
        if (c.written.empty()) {
            expect_invalid_json(got, c.name);
            // The helper cannot end this pass of the loop; without this line a correctly refused
            // row would go on to fail the ok() check below.
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        // Comparing text and not records makes the row answer for defaults, dropped nulls, number
        // form and member order at once.
        EXPECT_EQ(*got, c.written) << c.name;
    }
}

// What holds for every record the road reads: an unnamed member is kept (or refused by the
// records that refuse them) unless it holds an integer the canonical form cannot carry, and
// params that are null or a plain value never read.
TEST(RemoteParams, EveryRecordTable) {
    // The rows hold only what differs between records; the checks in the loop are the same for all
    // of them.
    struct Record {
        const char* name;
        ParamsRoad read;
        // It must be an object, because the loop adds a member `/zz` to it, and it must read
        // without that member, or the refusals checked later would prove nothing.
        std::string minimal;  // an object that reads
        // True for the records that refuse a member they do not name; the others must write it
        // back.
        bool refuses_others;
    };
    // Built outside the table because the envelope text has to be joined in.
    const std::string envelope = R"({"envelope":)" + kEnvelopeText + "}";
    // A record absent from this table gets none of the common checks, so one newly read by this
    // road needs a row. `{}` suffices where no member is required, as for the pending list and the
    // grant list.
    const Record records[] = {
        {"RelayInboundParams", params_of<RelayInboundParams>(), envelope, false},
        {"RelayOutboundPollParams", params_of<RelayOutboundPollParams>(), R"({"max_wait_ms":5})", false},
        {"RelayStatusParams", params_of<RelayStatusParams>(), R"({"connected":false,"since":0})", false},
        {"SignIdentityParams", params_of<SignIdentityParams>(), R"({"payload_b64":"cA"})", false},
        {"PresenceHint", params_of<PresenceHint>(), R"({"device_id":"d","state":"idle","since":1,"sent_at":2})",
         false},
        {"PendingListParams", params_of<PendingListParams>(), "{}", false},
        {"PendingForAgentParams", params_of<PendingForAgentParams>(), R"({"agent_pid":1})", false},
        {"ApprovalIdParams", params_of<ApprovalIdParams>(), R"({"approval_id":"a"})", false},
        {"WaitParams", params_of<WaitParams>(), R"({"approval_id":"a","max_wait_ms":1})", false},
        {"DecideIntent", params_of<DecideIntent>(),
         R"({"approval_id":"a","decision":"allow","scope":{"mode":"per_use","level":"credential","until":0}})", true},
        {"GrantIntent", params_of<GrantIntent>(),
         R"({"source":"settings","kind":"grant","aud":"d","scope":{"level":"device","max_tier":"T0"},"nbf":1,)"
         R"("origin":"o"})",
         true},
        {"GrantListParams", params_of<GrantListParams>(), "{}", true},
        {"GrantRevokeParams", params_of<GrantRevokeParams>(), R"({"jti":"j"})", false},
        {"DirectiveIntent", params_of<DirectiveIntent>(), R"({"kind":"directive","aud":"d","op":"lock","args":{}})",
         true},
        {"PairConfirmIntent", params_of<PairConfirmIntent>(), R"({"sas":"1","confirmed":true})", true},
        {"DeviceIdParams", params_of<DeviceIdParams>(), R"({"device_id":"d"})", false},
        {"DeviceRenameParams", params_of<DeviceRenameParams>(), R"({"device_id":"d","label":"l"})", false},
        {"QueryAuditArgs", params_of<QueryAuditArgs>(), R"({"since":0,"limit":1})", false},
        {"RelayOutboundAckParams", params_of<RelayOutboundAckParams>(), R"({"envelopes":[],"stage":"inspect"})",
         false},
    };
    for (const auto& r : records) {
        // A std::string, so that the check names below can be put together with +.
        const std::string name = r.name;
        const auto plain = r.read(tree(r.minimal));
        // The written text is needed further down, so a minimal object that does not read ends the
        // test at once.
        ASSERT_TRUE(plain.ok()) << name << ": " << plain.error().message;
        // The added member holds plain text, which the canonical form can carry. A refusal can
        // thus come only from the record's own rule on unnamed members.
        const auto with_text = r.read(tree(edit(r.minimal, "/zz", R"("s")")));
        if (r.refuses_others) {
            expect_invalid_json(with_text, name + " with an unnamed member");
        } else {
            ASSERT_TRUE(with_text.ok()) << name << ": " << with_text.error().message;
            // Kept and written back; the named members read as before.
            EXPECT_EQ(*with_text, edit(*plain, "/zz", R"("s")")) << name;
        }
        // For records that refuse `zz` anyway this adds nothing, but for those that kept the text
        // "s" it shows that the number alone causes the refusal.
        expect_invalid_json(r.read(tree(edit(r.minimal, "/zz", kParamsTooBig))), name + " with 2^53");
        // The limit holds in both directions, so the negative number of the same size is refused
        // too.
        expect_invalid_json(r.read(tree(edit(r.minimal, "/zz", "-" + kParamsTooBig))), name + " with -2^53");
        // Null is not taken for an empty object: even the records that read from `{}` must refuse
        // it.
        for (const char* value : {"null", R"("s")", "1", "true"})
            expect_invalid_json(r.read(tree(value)), name + " from " + value);
    }
}

// The choice hangs on whether one telling member is present: `source` for a grant, `iss` for a
// directive, `uri` for pairing completion and `confirmed` for a confirmation. Once chosen, a
// record that does not read is an error and the other one is not tried.
TEST(RemoteParams, TwoFormChoices) {
    // An unsigned grant: it has `jti` and `iss` but neither `source`, which would send it to the
    // intent, nor `sig`, which is refused in a row below.
    const std::string grant =
        R"({"kind":"grant","jti":"j1","iss":"dev-a","iss_alg":"ES256","iss_kind":"device","aud":"dev-b",)"
        R"("scope":{"level":"credential","credential":"gh","max_tier":"T1"},"nbf":1,"exp":null,"origin":"settings"})";
    // The same kind of request as an intent. `source` marks it, and it carries no `jti` or issuer
    // members.
    const std::string intent =
        R"({"source":"settings","kind":"grant","aud":"dev-b","scope":{"level":"device","max_tier":"T0"},"nbf":1,)"
        R"("origin":"settings"})";
    // Here the issuer members mark the full directive; the intent rows leave out `iss`, `id`,
    // `nonce` and `exp`.
    const std::string directive =
        R"({"kind":"directive","id":"d1","iss":"dev-a","iss_alg":"ES256","iss_kind":"device","aud":"dev-b",)"
        R"("op":"lock","args":{},"nonce":"n","exp":2})";
    // The accepting side sends `token` and `joiner`; adding `uri`, even as null, turns the text
    // into a join that fails.
    const std::string accept = R"({"token":"dG9r","joiner":)" + kDeviceText + "}";

    // Which record was read ("first" or "second"), or "invalid_json".
    using Choice = std::function<std::string(const Json&)>;
    // Wraps a reader into a function that reports only the outcome, so that four readers with
    // different result types fit one table.
    auto choice = [](auto read) -> Choice {
        // `read` is captured by value, because the returned function outlives the parameter it
        // came from.
        return [read](const Json& v) -> std::string {
            const auto got = read(v);
            if (!got) {
                EXPECT_EQ(got.error().message, "invalid_json");
                // The code is optional; a missing one becomes "?", which matches no expected
                // outcome and so fails the row instead of passing unseen.
                return got.error().code.value_or("?");
            }
            // The index follows the order of the alternatives in each reader's result. The intent
            // is "first" for a grant and a confirmation but "second" for a directive.
            return got->index() == 0 ? "first" : "second";
        };
    };
    const Choice grant_issue = choice(&grant_issue_params);
    const Choice directive_issue = choice(&directive_issue_params);
    const Choice pair_complete = choice(&pair_complete_params);
    const Choice pair_confirm = choice(&pair_confirm_params);
    struct Case {
        const char* name;
        // Only a reference is held, so the four functions above must be declared before the table
        // and outlive it.
        const Choice& read;
        std::string input;
        const char* outcome;
    };
    // A null member still counts as present: `"source":null` goes to the intent and fails there.
    // An array has no member names, so it takes the road of the missing member. That suits the
    // directive intent, `["directive","d","lock",{}]`, but `["u"]` is read as an accept and
    // refused. With `"confirmed":"yes"` beside `sas` and `sig`, a second try as a signed
    // confirmation could have succeeded by keeping `confirmed` as an extra; the refusal shows
    // there is none.
    const Case cases[] = {
        {"grant intent", grant_issue, intent, "first"},
        {"grant intent, nbf 15.0", grant_issue, edit(intent, "/nbf", "15.0"), "first"},
        {"unsigned grant", grant_issue, grant, "second"},
        {"unsigned grant with source null goes to the intent", grant_issue, edit(grant, "/source", "null"),
         "invalid_json"},
        {"unsigned grant with sig", grant_issue, edit(grant, "/sig", R"("AAAA")"), "invalid_json"},
        {"unsigned grant, 2^53 in an extra", grant_issue, edit(grant, "/zz", kParamsTooBig), "invalid_json"},
        {"grant intent as array reads as a grant", grant_issue,
         R"(["settings","grant","dev-b",{"level":"device","max_tier":"T0"},null,1,null,"settings"])", "invalid_json"},
        {"unsigned directive", directive_issue, directive, "first"},
        {"directive intent", directive_issue, R"({"kind":"directive","aud":"d","op":"lock","args":{}})", "second"},
        {"directive intent with iss null", directive_issue,
         R"({"kind":"directive","aud":"d","op":"lock","args":{},"iss":null})", "invalid_json"},
        {"directive intent array", directive_issue, R"(["directive","d","lock",{}])", "second"},
        {"directive intent, 2^53 in args", directive_issue,
         R"({"kind":"directive","aud":"d","op":"lock","args":{"n":)" + kParamsTooBig + "}}", "invalid_json"},
        {"join", pair_complete, R"({"uri":"corsanth://pair?t=1"})", "first"},
        {"join with uri null", pair_complete, edit(accept, "/uri", "null"), "invalid_json"},
        {"join with another member", pair_complete, R"({"uri":"u","x":"s"})", "invalid_json"},
        {"accept", pair_complete, accept, "second"},
        {"join as array reads as an accept", pair_complete, R"(["u"])", "invalid_json"},
        {"confirm intent", pair_confirm, R"({"sas":"123456","confirmed":true})", "first"},
        {"confirm intent with confirmed yes", pair_confirm, R"({"sas":"123456","sig":"s","confirmed":"yes"})",
         "invalid_json"},
        {"signed confirmation", pair_confirm, R"({"sas":"123456","sig":"s","x":"kept"})", "second"},
        {"confirm intent as array reads as a confirmation", pair_confirm, R"(["123456",true])", "invalid_json"},
        {"null params", pair_confirm, "null", "invalid_json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(tree(c.input)), c.outcome) << c.name;

    // The table tells only which record was read, so the kept member is checked separately.
    const auto kept = pair_confirm_params(tree(R"({"sas":"123456","sig":"s","x":"kept"})"));
    // `sas` and `sig` are named members of the confirmation; `x` alone remains among the extras.
    EXPECT_EQ(text_of(std::get<PairConfirm>(*kept).extra_fields), R"({"x":"kept"})");
}

// With only one record to read there is no choice to make, so the array form works here: `["u"]`
// is a join, though pair_complete_params refuses the same value.
TEST(RemoteParams, JoinAndRecoveryReadTheValueItself) {
    EXPECT_EQ(pair_join_intent_from_params(tree(R"({"uri":"u"})")).value().uri, "u");
    EXPECT_EQ(pair_join_intent_from_params(tree(R"(["u"])")).value().uri, "u");
    // Three elements are enough; the fourth, `software`, is left off and must come out false.
    const auto recovery = account_recover_intent_from_params(tree(R"(["acc","Y29kZQ","https://relay.example"])"));
    ASSERT_TRUE(recovery.ok()) << recovery.error().message;
    EXPECT_EQ(recovery->relay_url, "https://relay.example");
    EXPECT_FALSE(recovery->software);
    // In turn: an unnamed member, a null where text is required, no params at all, and one array
    // element too many.
    for (const char* bad : {R"({"uri":"u","x":1})", R"({"uri":null})", "null", R"(["u","v"])"}) {
        const auto join = pair_join_intent_from_params(tree(bad));
        ASSERT_FALSE(join.ok()) << bad;
        EXPECT_EQ(join.error().code, "invalid_json") << bad;
        EXPECT_EQ(join.error().message, "invalid_json") << bad;
    }
    // The same array with a fourth element, which is the text "true" and not a boolean. It must be
    // refused rather than converted.
    const auto refused =
        account_recover_intent_from_params(tree(R"(["acc","Y29kZQ","https://relay.example","true"])"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "invalid_json");
}

// These records come from text and not from a parsed value, so faults of the text itself, such as
// trailing characters or a repeated member, have to be caught as well.
TEST(RemoteParams, StoredTextsOfRequestsAndEnvelopes) {
    const auto envelope = parse_json_record<Envelope>(kEnvelopeText);
    ASSERT_TRUE(envelope.ok()) << envelope.error().message;
    EXPECT_EQ(envelope->id, "m1");
    // Wrong shape, a character after the end, a negative version, a repeated member and no text at
    // all. All must give the same bare error, whether the parser or the record reader refuses
    // them.
    const std::string refused[] = {"[]", kEnvelopeText + "x", edit(kEnvelopeText, "/v", "-1"), R"({"v":1,"v":1})", ""};
    for (const std::string& bad : refused) {
        const auto read = parse_json_record<Envelope>(bad);
        ASSERT_FALSE(read.ok()) << bad;
        EXPECT_EQ(read.error().message, "invalid_json") << bad;
    }
    // A repeated member of a stored text is refused, as from a peer.
    const auto twice = parse_json_record<Envelope>(R"({"id":"a",)" + kEnvelopeText.substr(1));
    // `twice` has `id` as "a" and again as "m1"; substr(1) cuts the opening brace so that both
    // parts form one object. Since the envelope is otherwise complete, only the repetition can
    // cause the refusal.
    EXPECT_FALSE(twice.ok());
    EXPECT_FALSE(parse_json_record<ApprovalRequest>("{}").ok());
    // Other members are missing here, yet the message does not name one, unlike that of from_json.
    EXPECT_EQ(parse_json_record<ApprovalRequest>(R"({"approval_id":"a"})").error().message, "invalid_json");
}

}  // namespace
}  // namespace ct::records
