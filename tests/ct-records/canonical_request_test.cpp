// The canonical request and its nested agent and action records, and the directive arguments
// read beside them.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/canonical_request.hpp"
#include "ct-records/directive.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::error_of;
using test::removed;
using test::text_of;
using test::tree;

// Pins how the canonical request, its agent and action, and the directive arguments are read from
// JSON and written back. kAgent is spliced into kFull, which holds the request's fifteen named
// members, and the request tests get their inputs by editing kFull. Refusals are compared by their
// full message, and written records as compact text, as trees and as canonical text.
const std::string kAgent =
    R"({"runtime":"claude","repo_or_cwd":"/home/o/repo","uid":1000,"pid":4242,"exe_sha256":"e3b0"})";
// The members stand in the writer's own order, because WrittenForms compares written text with
// this constant byte for byte. Moving one would break that test even though the reading rows would
// still pass.
const std::string kFull =
    R"({"v":1,"kind":"use","requester":"dev-a","credential":"github","action":{"kind":"http","verb":"GET"},)"
    R"("method":"GET","host":"api.github.com","path":"/user","query_keys":["page"],"body_sha256":"b0",)"
    R"("headers_digest":"h0","agent":)" + kAgent + R"(,"purpose":"read the profile","nonce":"n0","exp":1718000300})";

// Where two members are missing, the message names the one that comes first in the record's order:
// kind before exp, repo_or_cwd before exe_sha256. Numbers are held to their type alone: 4294967296
// is one past the largest u32 and is refused, while version 2 reads.
TEST(CanonicalRequestRecord, ReadersTable) {
    // Drops five optional members but keeps credential, whose absent and null forms are compared
    // separately below.
    const std::string bare = edit(edit(edit(edit(edit(kFull, "/method", removed), "/host", removed), "/path", removed),
                                       "/body_sha256", removed),
                                  "/headers_digest", removed);
    const struct {
        const char* name;
        std::string input;
        const char* error;  // "ok" when it reads
    } cases[] = {
        {"full", kFull, "ok"},
        {"without the optional strings", bare, "ok"},
        {"credential null", edit(kFull, "/credential", "null"), "ok"},
        {"credential a number", edit(kFull, "/credential", "1"), "invalid type: integer `1`, expected a string"},
        {"without query_keys", edit(kFull, "/query_keys", removed), "missing field `query_keys`"},
        {"query_keys empty", edit(kFull, "/query_keys", "[]"), "ok"},
        {"v 1.0", edit(kFull, "/v", "1.0"), "invalid type: floating point `1.0`, expected u32"},
        {"v 2^32", edit(kFull, "/v", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {"v 2 (the version rule is the digest's)", edit(kFull, "/v", "2"), "ok"},
        {"exp -5", edit(kFull, "/exp", "-5"), "ok"},
        {"neither kind nor exp", edit(edit(kFull, "/kind", removed), "/exp", removed), "missing field `kind`"},
        {"kind unknown", edit(kFull, "/kind", R"("lend")"),
         "unknown variant `lend`, expected one of `unlock`, `use`, `admin`"},
        {"uid -1", edit(kFull, "/agent/uid", "-1"), "invalid value: integer `-1`, expected u32"},
        {"pid missing", edit(kFull, "/agent/pid", removed), "missing field `pid`"},
        {"agent missing both repo_or_cwd and exe_sha256",
         edit(edit(kFull, "/agent/repo_or_cwd", removed), "/agent/exe_sha256", removed), "missing field `repo_or_cwd`"},
        {"action without kind", edit(kFull, "/action/kind", removed), "missing field `kind`"},
        {"action a text", edit(kFull, "/action", R"("http")"),
         "invalid type: string (value not shown), expected struct CanonicalAction"},
        {"not an object", "[1]", "invalid type: sequence, expected struct CanonicalRequest"},
    };
    // error_of yields "ok" for a record that reads, so good and bad rows share one comparison.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(from_json<CanonicalRequest>(c.input)), c.error) << c.name;

    // Missing and null read alike, and both are written as null.
    const auto without = from_json<CanonicalRequest>(edit(kFull, "/credential", removed)).value();
    const auto with_null = from_json<CanonicalRequest>(edit(kFull, "/credential", "null")).value();
    EXPECT_EQ(without, with_null);
    EXPECT_EQ(to_value(without)["credential"], Json(nullptr));
    const auto none = from_json<CanonicalRequest>(bare).value();
    // The five dropped members come back as null in their usual places, so reading and writing
    // does not return the input text.
    EXPECT_EQ(text_of(to_json(none)),
              R"({"v":1,"kind":"use","requester":"dev-a","credential":"github","action":{"kind":"http","verb":"GET"},)"
              R"("method":null,"host":null,"path":null,"query_keys":["page"],"body_sha256":null,"headers_digest":null,)"
              R"("agent":)" + kAgent + R"(,"purpose":"read the profile","nonce":"n0","exp":1718000300})");
}

TEST(CanonicalRequestRecord, WrittenForms) {
    const auto full = from_json<CanonicalRequest>(kFull).value();
    EXPECT_EQ(to_value(full).size(), 15u);
    EXPECT_EQ(to_value(full), tree(kFull));
    // The name zz is not a named member, so the reader must keep it among the extras; that makes
    // sixteen members below.
    const auto request = from_json<CanonicalRequest>(edit(kFull, "/zz", "[true]")).value();
    // Table order, the extras last.
    EXPECT_EQ(text_of(to_json(request)), kFull.substr(0, kFull.size() - 1) + R"(,"zz":[true]})");
    const Json value = to_value(request);
    // The tree writer and the text writer are separate calls and must agree on the same content.
    EXPECT_EQ(value, tree(text_of(to_json(request))));
    EXPECT_EQ(value.size(), 16u);
    EXPECT_EQ(from_value<CanonicalRequest>(value).value(), request);

    const auto agent = from_json<CanonicalAgent>(edit(kAgent, "/a", "1")).value();
    // The plain writer appends the extra after the named members, hence the cut closing brace; the
    // canonical writer below sorts it to the front instead.
    EXPECT_EQ(text_of(to_json(agent)), kAgent.substr(0, kAgent.size() - 1) + R"(,"a":1})");
    EXPECT_EQ(to_canonical_json(agent).value(),
              R"({"a":1,"exe_sha256":"e3b0","pid":4242,"repo_or_cwd":"/home/o/repo","runtime":"claude","uid":1000})");
    // The input has verb first. The written text has kind first, which is also the sorted order,
    // so both writers give the same bytes here.
    const auto action = from_json<CanonicalAction>(R"({"verb":"GET","kind":"http"})").value();
    EXPECT_EQ(text_of(to_json(action)), R"({"kind":"http","verb":"GET"})");
    EXPECT_EQ(to_canonical_json(action).value(), R"({"kind":"http","verb":"GET"})");
    EXPECT_EQ(to_value(action), tree(R"({"kind":"http","verb":"GET"})"));
}

// Both argument records need one text member, matched by exact case, and accept unknown members
// beside it.
TEST(CanonicalRequestRecord, DirectiveArguments) {
    const auto mode = from_json<SetModeArgs>(R"({"mode":"x","y":1})");
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(mode->mode, "x");
    // The extras hold just the unknown member; mode itself must not appear there a second time.
    EXPECT_EQ(mode->extra_fields, tree(R"({"y":1})"));
    EXPECT_EQ(error_of(from_json<SetModeArgs>(R"({"y":1})")), "missing field `mode`");
    EXPECT_EQ(error_of(from_json<SetModeArgs>(R"({"mode":1})")), "invalid type: integer `1`, expected a string");
    const auto revoke = from_json<RevokeGrantArgs>(R"({"jti":"j1","note":null})");
    ASSERT_TRUE(revoke.ok());
    EXPECT_EQ(revoke->jti, "j1");
    EXPECT_EQ(error_of(from_json<RevokeGrantArgs>(R"({"Jti":"j1"})")), "missing field `jti`");
}

}  // namespace
}  // namespace ct::records
