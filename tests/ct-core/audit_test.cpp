/*
 * Checks the audit log from both ends: records are written for finished requests and then read
 * back, and hand-written log files are put through the query that answers clients. The write side
 * funnels through one helper that rebuilds what a session knows about a request, so a test needs
 * only the operation, its parameters and the outcome. The query side first replaces the whole log
 * and then looks at the answer, where the last line written comes first. Both sides meet at the
 * vault's audit path, the one state they share, so a log has to be in place before it is read.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core_fixture.hpp"
#include "ct-core/audit_query.hpp"
#include "ct-core/dispatch_op.hpp"
#include "ct-core/request_audit.hpp"
#include "ct-core/vault_ops.hpp"
#include "ct-base/canonical_json.hpp"
#include "ct-base/time.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::core {
namespace {

using namespace testing;
using base::json::String;

// Fixture for the write side. Tests call audit() in sequence and then read the log once, so the
// index of a line is the order of the calls that left one.
class RequestAuditTest : public VaultTest {
  protected:
    ipc::ClientContext client{.cwd = "/home/owner/project", .client = "mcp", .session = "s-1"};

    // What a session does after replying: the record for this request, unless quiet.
    void audit(std::string_view op, std::string_view params, bool ok, std::optional<std::string> error = std::nullopt) {
        const Json p = json(params);
        // An unknown name gives kNoOperation, which is no real DispatchOp. The check on the next
        // line must therefore come before the cast, and it also means that an unknown operation is
        // never quiet.
        const std::uint8_t index = op_from_name(op);
        const bool quiet = index != kNoOperation && is_quiet(static_cast<DispatchOp>(index), p);
        write_request_audit(RequestAudit{vault, op, p, request_purpose(p), client}, ok, error, quiet);
    }
};

TEST_F(RequestAuditTest, RecordsWhatWasAskedAndHowItEnded) {
    // For the type operations the credential type is the "name" parameter. The record should hold
    // type "mail" and a null name, and the "type" parameter sent here must not leak into it. The
    // \t is a JSON escape, so the purpose really contains a tab.
    audit("createType", R"({"name":"mail","type":"ignored","purpose":" sort\tmail "})", true);
    audit("list", "{}", true);
    audit("deleteType", R"({"name":"mail","type":"ignored"})", false, "Credential type \"mail\" not found");
    // The session's own refusals before any dispatch.
    for (std::string_view op : {"ListTypes", "list "}) {
        ASSERT_EQ(op_from_name(op), kNoOperation);
        audit(op, "{}", false, unknown_operation_text(op));
    }
    // The zero-width space does not count towards the length, so this purpose is one character
    // long after trimming and request_purpose() gives nothing. That puts the request on the path
    // where a required purpose is absent.
    const Json get = json(R"({"type":"work","name":"api-key","purpose":" x\u200B "})");
    ASSERT_TRUE(purpose_required(DispatchOp::get));
    ASSERT_EQ(request_purpose(get), std::nullopt);
    audit("get", compact(get), false, purpose_required_text());
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 6u);

    // The exact key list also proves that a success has no "error" member, while fields without a
    // value, such as name and kind, are present as null.
    EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"client", "kind", "name", "ok", "op", "pid", "purpose",
                                                           "session", "ts", "type"}));
    EXPECT_EQ(lines[0]["type"], "mail");
    EXPECT_TRUE(lines[0]["name"].is_null());
    EXPECT_TRUE(lines[0]["kind"].is_null());
    EXPECT_EQ(lines[0]["purpose"], "sort mail");
    EXPECT_EQ(lines[0]["session"], "s-1");
    EXPECT_EQ(compact(lines[0]["client"]), R"({"client":"mcp","cwd":"/home/owner/project","session":"s-1"})");
    EXPECT_EQ(lines[0]["ok"], true);

    EXPECT_TRUE(lines[1]["type"].is_null());
    EXPECT_FALSE(lines[1].contains("error"));
    EXPECT_EQ(lines[2]["type"], "mail");
    EXPECT_TRUE(lines[2]["name"].is_null());
    EXPECT_EQ(lines[3]["op"], "ListTypes");
    EXPECT_EQ(lines[3]["ok"], false);
    // The refused name is recorded as it was sent, in "op" as well as in the error text. The
    // trailing space of "list " survives, which keeps it distinct from the real operation.
    EXPECT_EQ(lines[3]["error"], "Unknown operation ListTypes");
    EXPECT_EQ(lines[4]["op"], "list ");
    EXPECT_EQ(lines[4]["error"], "Unknown operation list ");
    EXPECT_TRUE(lines[5]["purpose"].is_null());  // one character is no purpose
    EXPECT_EQ(lines[5]["error"], "A purpose is required for this operation");
    EXPECT_EQ(lines[5]["type"], "work");
    EXPECT_EQ(lines[5]["name"], "api-key");
}

// The limit applies to the record only, and it counts characters rather than bytes.
TEST_F(RequestAuditTest, CutsTextsTo200Characters) {
    // A failure of 250 characters reaches the client whole.
    const Json params = json(R"({"name":")" + repeat("N", 230) + R"("})");
    const auto failed = create_type_op(vault, params);
    ASSERT_FALSE(failed.ok());
    const std::string message = failed.error().message;
    EXPECT_GT(message.size(), 250u);
    audit("createType", compact(params), false, message);
    // This character takes four bytes in UTF-8. 250 of them are 1000 bytes, and the record must
    // keep 200 of them, which is 800 bytes. A cut at 200 bytes would leave just 50.
    const std::string emoji = "\xF0\x9F\x98\x80";
    // The lengths sit around the limit: a name of 201 loses one character, a kind of exactly 200
    // stays whole.
    audit("set", R"({"type":")" + repeat(emoji, 250) + R"(","name":")" + repeat("n", 201) + R"(","kind":")" +
                     repeat("k", 200) + R"("})",
          false, repeat("e", 250));
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["error"], message.substr(0, 200));
    EXPECT_EQ(lines[0]["type"], repeat("N", 200));
    EXPECT_EQ(lines[1]["type"], repeat(emoji, 200));
    EXPECT_EQ(lines[1]["name"], repeat("n", 200));
    EXPECT_EQ(lines[1]["kind"], repeat("k", 200));
    EXPECT_EQ(lines[1]["error"], repeat("e", 200));
}

// Quietness depends on the outcome and, for settings, on the parameters too. A failure is recorded
// even for an operation whose success is not.
TEST_F(RequestAuditTest, QuietSuccessesLeaveNoLine) {
    audit("exists", R"({"type":"work","name":"x"})", true);
    audit("info", R"({"type":"work","name":"x"})", true);
    audit("auditQuery", "{}", true);
    audit("sessionInfo", "{}", true);
    audit("oauthDevicePoll", "{}", true);
    // A null grant_mode changes nothing worth a record, whereas the call with "forget" set further
    // down does leave a line.
    audit("settings", R"({"grant_mode":null})", true);
    EXPECT_TRUE(audit_lines().empty());
    audit("exists", R"({"type":"work","name":"Bad"})", false, "Invalid credential name");
    audit("info", R"({"type":"work","name":"Bad"})", false, "Invalid credential name");
    audit("settings", R"({"forget":true})", true);
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["op"], "exists");
    EXPECT_EQ(lines[1]["op"], "info");
    EXPECT_EQ(lines[2]["op"], "settings");
}

// The request has already been answered when its record is written, so trouble with the log must
// not surface as an exception. The directory must also be left in place.
TEST_F(RequestAuditTest, AFailedAppendIsIgnored) {
    std::filesystem::create_directory(vault.audit_path);  // audit.log cannot be opened as a file
    audit("list", "{}", false, "boom");
    EXPECT_TRUE(std::filesystem::is_directory(vault.audit_path));
}

// Fixture for the query side. Its client has only a session, which is what "this_session" filters
// on and what the answer returns as current_session.
class AuditQuery : public VaultTest {
  protected:
    ipc::ClientContext client{.session = "s-1"};

    // Truncates first, so a second call in one test replaces the log instead of adding to it.
    // Lines go in unchecked, which lets tests plant broken records.
    void write_log(const std::vector<std::string>& lines) {
        std::ofstream out(vault.audit_path, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines)
            out << line << '\n';
    }

    // Without a caller the fixture's own client asks. Tests pass another one to see how the answer
    // changes for a client that has no session.
    Json query(std::string_view params, const ipc::ClientContext* caller = nullptr) {
        return audit_query(vault, json(params), caller ? *caller : client);
    }

    // Keeps the order of the answer, newest first, so expected lists read backwards compared with
    // the written log. An entry whose op is not a string shows as "?" instead of throwing.
    static std::vector<std::string> ops_of(const Json& answer) {
        std::vector<std::string> ops;
        for (const Json& entry : answer["entries"])
            ops.push_back(entry["op"].is_string() ? base::json::to_std(entry["op"].get_ref<const String&>()) : "?");
        return ops;
    }
};

TEST_F(AuditQuery, LimitIsCutClampedAndDefaulted) {
    std::vector<std::string> lines;
    // 600 lines are more than the largest answer of 500, so the upper clamp shows in the count and
    // is not hidden by a short log.
    for (int i = 0; i < 600; ++i)
        lines.push_back(R"({"op":"o)" + std::to_string(i) + R"(","ok":true})");
    write_log(lines);
    struct Case {
        std::string_view params;
        std::size_t count;
    };
    // Fractions are cut, so 2.9 gives 2, and numbers outside 1 to 500 move to the nearer end. Text
    // or null counts as no limit and gives 50. The huge values matter because converting a double
    // such as 1e300 straight to an integer is undefined in C++, so the range has to be settled
    // first.
    const Case cases[] = {
        {"{}", 50}, {R"({"limit":2.9})", 2}, {R"({"limit":0})", 1}, {R"({"limit":1})", 1}, {R"({"limit":-3})", 1},
        {R"({"limit":"5"})", 50}, {R"({"limit":10000})", 500}, {R"({"limit":1e300})", 500},
        {R"({"limit":18446744073709551615})", 500}, {R"({"limit":-1e300})", 1}, {R"({"limit":null})", 50},
    };
    for (const Case& c : cases) {
        const Json answer = query(c.params);
        EXPECT_EQ(answer["count"], c.count) << c.params;
        EXPECT_EQ(answer["entries"].size(), c.count) << c.params;
    }
    EXPECT_EQ(ops_of(query(R"({"limit":2})")), (std::vector<std::string>{"o599", "o598"}));  // newest first
}

TEST_F(AuditQuery, EntriesCarryExactlyTheClientMembers) {
    // Two of the four lines are no records: one is not JSON and one is an array. Both are skipped
    // without failing the query, so the count is 2. The full record carries extra, pid and
    // peer_uid to show that they do not reach the answer.
    write_log({R"({"op":"get","ok":false,"error":"denied","type":"work","name":"k","kind":null,"purpose":"p",)"
               R"("ts":"2026-01-02T03:04:05.000Z","pid":7,"session":"s-1","extra":1,)"
               R"("client":{"cwd":"/w","client":"mcp","session":"s-1","peer_uid":1000}})",
               "not json at all", R"([1,2])", R"({"op":"bare","ok":"yes"})"});
    const Json answer = query("{}");
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"count", "current_session", "entries"}));
    EXPECT_EQ(answer["current_session"], "s-1");
    ASSERT_EQ(answer["count"], 2);
    const Json& bare = answer["entries"][0];
    // Absent members come back as null, so a client finds the same keys on each entry. A member of
    // an unexpected type, here ok as "yes", passes through unchanged.
    EXPECT_EQ(compact(bare), R"({"cwd":null,"error":null,"kind":null,"name":null,"ok":"yes","op":"bare",)"
                             R"("purpose":null,"session":null,"ts":null,"type":null,"via":null})");
    // cwd and via are lifted out of the nested client object, via being its "client" member.
    EXPECT_EQ(compact(answer["entries"][1]),
              R"({"cwd":"/w","error":"denied","kind":null,"name":"k","ok":false,"op":"get","purpose":"p",)"
              R"("session":"s-1","ts":"2026-01-02T03:04:05.000Z","type":"work","via":"mcp"})");
    const ipc::ClientContext anonymous;
    EXPECT_TRUE(query("{}", &anonymous)["current_session"].is_null());
}

TEST_F(AuditQuery, FiltersOnTrimmedTextsSessionsAndTime) {
    // The entries differ in where the session stands and whether the time can be read. Entries b
    // and d have it only inside client, and e has a number at the top, so its client session
    // counts. The offset puts c at 23:00:00 UTC on 2 January.
    write_log({
        R"({"op":"a","type":"api","name":"k","session":"s-1","ts":"2026-01-01T00:00:00.000Z"})",
        R"({"op":"b","type":"api ","name":"k","client":{"session":"s-2"},"ts":"2026-01-02T00:00:00Z"})",
        R"({"op":"c","type":"other","session":"s-1","ts":"2026-01-03T00:00:00+01:00"})",
        R"({"op":"d","type":"api","client":{"session":"s-1"}})",
        R"({"op":"e","type":"api","session":5,"client":{"session":"s-2"},"ts":"yesterday"})",
    });
    struct Case {
        std::string_view params;
        std::vector<std::string> ops;
    };
    // Filter texts are trimmed but logged values are not, so "api" misses b with its "api ". A
    // blank filter is no filter. A true this_session wins over "session", but the string "true" is
    // not a boolean and leaves "session" in force. The since bound is inclusive, as b shows, and
    // it drops d and e, which have no readable time. A since that cannot be read filters nothing.
    const Case cases[] = {
        {R"({"type":"  api "})", {"e", "d", "a"}},
        {R"({"type":"  "})", {"e", "d", "c", "b", "a"}},
        {R"({"type":"api","name":"k"})", {"a"}},
        {R"({"op":"c"})", {"c"}},
        {R"({"this_session":true,"session":"s-2"})", {"d", "c", "a"}},
        {R"({"this_session":false,"session":" s-2"})", {"e", "b"}},
        {R"({"this_session":"true","session":"s-2"})", {"e", "b"}},
        {R"({"since":"2026-01-02T00:00:00Z"})", {"c", "b"}},
        {R"({"since":"2026-01-02 00:00:00.000Z"})", {"c", "b"}},
        {R"({"since":"2026-01-02t00:00:00z"})", {"c", "b"}},
        {R"({"since":"2026-01-02T23:00:01Z"})", {}},
        {R"({"since":"2026-01-02T22:59:59+00:00"})", {"c"}},
        {R"({"since":"last week"})", {"e", "d", "c", "b", "a"}},
        {R"({"since":5})", {"e", "d", "c", "b", "a"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ops_of(query(c.params)), c.ops) << c.params;
    // A session filter on a caller without a session is no filter at all.
    const ipc::ClientContext anonymous;
    // The named session is not used as a fallback either: filtering on s-2 would leave two
    // entries, not five.
    EXPECT_EQ(ops_of(query(R"({"this_session":true,"session":"s-2"})", &anonymous)).size(), 5u);
    const Json from_client = query(R"({"session":"s-2","limit":1})");
    // The newest match is e, whose own session is the number 5. The answer reports the session
    // that the filter matched, taken from client.
    EXPECT_EQ(from_client["entries"][0]["session"], "s-2");
}

TEST_F(AuditQuery, ReadsOnlyTheLast4MiB) {
    // The first line is over 5 MiB, so the 4 MiB window starts in the middle of its padding. What
    // remains is spaces and a complete object, which would parse as JSON, so the partial first
    // line has to be dropped by position and not by a parse error.
    write_log({std::string(5 * 1024 * 1024, ' ') + R"({"op":"cut","ok":true})", R"({"op":"kept","ok":true})"});
    EXPECT_EQ(ops_of(query("{}")), (std::vector<std::string>{"kept"}));
    std::filesystem::remove(vault.audit_path);
    // A log that does not exist gives an empty answer, not an error.
    EXPECT_EQ(compact(query("{}")), R"({"count":0,"current_session":"s-1","entries":[]})");
}

// Inputs that fuzzing the readers found, each read soundly now: a large integral double the
// canonical writer would write as digits it cannot read back, instants the clock cannot hold
// in an audit query, and a key-provider tag given twice.
TEST_F(AuditQuery, InputsFoundByFuzzingTheReaders) {
    write_log({
        R"({"op":"a","ts":"2026-01-01T00:00:00.000Z"})",
        R"({"op":"b","ts":"2026-01-02T00:00:00.000Z"})",
    });
    // One table serves three readers. The reader name picks the branch in the loop, and each
    // branch reduces its result to a string so that one comparison covers them all.
    struct Case {
        const char* reader;
        std::string input;
        std::string expected;  // the canonical text, the ops listed, or "refused"
    };
    const vault::MasterKeyMetadata meta = vault::testing::valid_metadata(vault::KeyProvider::software_key);
    std::string twice = vault::write_master_key_metadata(meta);
    // 14 is the length of the provider name with its quotes. Replacing the plain string by an
    // object gives the tagged form, here with its tag repeated. If the text were absent, replace()
    // would throw on the npos position.
    twice.replace(twice.find(R"("software_key")"), 14, R"({"software_key":null,"software_key":null})");
    std::string once = vault::write_master_key_metadata(meta);
    // The control for the case above: the same tagged form with its tag given once is accepted, so
    // the refusal is due to the repetition.
    once.replace(once.find(R"("software_key")"), 14, R"({"software_key":null})");
    // 9007199254740991 is 2^53 - 1, the last integer before doubles start to skip some. One more
    // is refused, while 1e21 is written with an exponent and passes. Signed 64-bit nanoseconds
    // reach from 1677-09-21 to 2262-04-11. A since before that range keeps both entries and one
    // after it keeps none, so neither wraps round to the other side.
    const Case cases[] = {
        {"canonical", "1e16", "refused"},
        {"canonical", "-1e16", "refused"},
        {"canonical", "9007199254740992.0", "refused"},
        {"canonical", "9007199254740991.0", "9007199254740991"},
        {"canonical", "1e21", "1e+21"},
        {"canonical", "[1.5e300]", "[1.5e+300]"},
        {"since", R"({"since":"1000-01-01T00:00:00Z"})", "b a"},
        {"since", R"({"since":"1677-09-21T00:12:43Z"})", "b a"},
        {"since", R"({"since":"2263-01-01T00:00:00Z"})", ""},
        {"since", R"({"since":"9999-12-31T23:59:59+23:59"})", ""},
        {"provider", twice, "refused"},
        {"provider", once, "software_key"},
    };
    for (const Case& c : cases) {
        const std::string reader = c.reader;
        std::string got;
        if (reader == "canonical") {
            const auto written = base::json::write_canonical(Json::parse(c.input));
            got = written ? *written : "refused";
        } else if (reader == "since") {
            const Json answer = query(c.input);
            for (const Json& entry : answer["entries"])
                got.append(got.empty() ? "" : " ").append(base::json::to_std(entry["op"].get_ref<const String&>()));
        } else {
            auto doc = base::json::parse(c.input);
            // The generic parser accepts the repeated tag, so the refusal has to come from the
            // metadata reader.
            ASSERT_TRUE(doc.ok());
            const auto read = vault::read_master_key_metadata_json(*doc, doc->root());
            got = read ? std::string(vault::key_provider_name(read->provider)) : "refused";
        }
        EXPECT_EQ(got, c.expected) << c.reader << " " << c.input;
    }
    // The same instant is out of reach for parse_rfc3339 but fits when counted in milliseconds.
    // The fraction counts forward even before 1970: half a second adds 500 to the negative start
    // of the year.
    EXPECT_FALSE(base::parse_rfc3339("1000-01-01T00:00:00Z"));
    EXPECT_EQ(base::parse_rfc3339_millis("1000-01-01T00:00:00.5Z"), -30610224000000 + 500);
}

}  // namespace
}  // namespace ct::core
