/*
 * Pins the JSON records that clients and the helper exchange, in both directions. Lines go through
 * the deserialize functions, which give either a record or an error text, and records go through
 * the serialize functions and are compared as compact text. Reading accepts an object or an array
 * whose elements stand in a fixed order. Error texts are compared word for word and must not
 * repeat what the input held. Changing a field's name, order or type therefore shows up here as a
 * changed line or message.
 */
#include "ct-ipc/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ct::ipc {
namespace {

using ct::base::json::to_std;
using ct::base::json::write_compact;

// Comparing compact text rather than JSON values also checks the order of the members, which value
// equality could hide.
std::string text_of(const Json& v) { return to_std(write_compact(v)); }

// Turns any result into a text that can be compared. A success gives "(read)", so a line that was
// wrongly accepted fails with a readable message instead of an access to an error that is not
// there.
template <typename T>
std::string error_of(const ct::base::Result<T>& r) {
    return r.ok() ? std::string("(read)") : r.error().message;
}

// Params may be left out or null, and both read as JSON null. In the array form the third element
// may be missing, so [7,"listTypes"] is complete.
TEST(Request, ReadsObjectAndArrayForms) {
    struct Case {
        std::string_view line;
        std::uint64_t id;
        std::string_view op;
        std::string_view params;
    };
    // Object members inside params come back sorted, so value before type in the line is expected
    // as type before value. The last row uses 18446744073709551615, the largest 64-bit id.
    const Case cases[] = {
        {R"({"id":7,"op":"listTypes"})", 7, "listTypes", "null"},
        {R"([7,"listTypes"])", 7, "listTypes", "null"},
        {R"([7,"listTypes",null])", 7, "listTypes", "null"},
        {R"( {"params":null,"op":"get","id":0} )", 0, "get", "null"},
        {R"({"id":9,"op":"set","params":{"value":"v","type":"t"},"extra":[1]})", 9, "set",
         R"({"type":"t","value":"v"})"},
        {R"([9,"set",[1,"x"]])", 9, "set", R"([1,"x"])"},
        {R"({"id":18446744073709551615,"op":"remote.x","params":{}})", UINT64_MAX, "remote.x", "{}"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_request(c.line);
        // Stops the test here, because the checks below read through the result and need it to
        // hold a request.
        ASSERT_TRUE(r.ok()) << c.line << ": " << error_of(r);
        EXPECT_EQ(r->id, c.id) << c.line;
        EXPECT_EQ(r->op, c.op) << c.line;
        EXPECT_EQ(text_of(*r->params), c.params) << c.line;
    }
}

// The id must be written as a plain unsigned integer: 1.0, 1e3 and even -0 are refused, and so is
// 18446744073709551616, one past the largest value. A null id counts as missing, not as a wrong
// type.
TEST(Request, RefusesBadLines) {
    const std::string bad_id = "invalid type for field `id` in struct Request: expected u64";
    struct Case {
        std::string_view line;
        std::string expected;
    };
    // Byte positions count from 1. The object {"id":1,"op":"get"} is 19 bytes long, so the first
    // character after it is byte 20, and an empty line ends at byte 1.
    const Case cases[] = {
        {R"({"id":-1,"op":"get"})", bad_id},
        {R"({"id":-0,"op":"get"})", bad_id},
        {R"({"id":1.5,"op":"get"})", bad_id},
        {R"({"id":1e3,"op":"get"})", bad_id},
        {R"({"id":1.0,"op":"get"})", bad_id},
        {R"({"id":"1","op":"get"})", bad_id},
        {R"({"id":18446744073709551616,"op":"get"})", bad_id},
        {R"({"op":"get","params":{}})", "missing field `id` in struct Request"},
        {R"({"id":null,"op":"get"})", "missing field `id` in struct Request"},
        {R"({"id":1})", "missing field `op` in struct Request"},
        {R"({"id":1,"op":5})", "invalid type for field `op` in struct Request: expected a string"},
        {R"({"id":1,"op":"get","id":2})", "duplicate field `id` in struct Request"},
        {R"([7])", "invalid length 1, expected struct Request with 3 elements"},
        {R"([])", "invalid length 0, expected struct Request with 3 elements"},
        {R"([7,"get",null,1])", "invalid length 4, expected struct Request with 3 elements"},
        {R"("get")", "invalid type: expected struct Request"},
        {R"({"id":1,"op":"get"}x)", "trailing characters at byte 20"},
        {R"({"id":1,"op":"get"}{})", "trailing characters at byte 20"},
        {"", "unexpected end of input at byte 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(deserialize_request(c.line)), c.expected) << c.line;
}

// The members without their braces, so that auth_line can add more. They hold each required field
// and none of the optional ones.
constexpr std::string_view kAuthBase =
    R"("op":"auth","purpose":"deploy","cwd":"/w","ppid":42,"session":"s1","client":"claude")";

// Puts a comma in only when there is something to add, as a trailing one would not be valid JSON.
// Repeating a member of the base yields a duplicate, which the refusal test uses with "purpose".
std::string auth_line(std::string_view more) {
    return "{" + std::string(kAuthBase) + (more.empty() ? "" : ",") + std::string(more) + "}";
}

TEST(AuthMessage, ReadsTheHandshake) {
    auto r = deserialize_auth_message(auth_line(""));
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->op, "auth");
    EXPECT_EQ(r->purpose, "deploy");
    EXPECT_EQ(r->cwd, "/w");
    EXPECT_EQ(r->ppid, 42u);
    EXPECT_EQ(r->session, "s1");
    EXPECT_EQ(r->client, "claude");
    // Absent optional fields stay empty rather than turning into empty strings.
    EXPECT_FALSE(r->requested_mode || r->lang || r->credential);

    // Unknown members, the protocol member of older clients among them, are ignored.
    for (std::string_view more : {R"("protocol":4)", R"("zz":[1,{"a":2}],"zz2":null)", R"("credential":null)"})
        EXPECT_TRUE(deserialize_auth_message(auth_line(more)).ok()) << more;

    // The language text is kept as sent, spaces and capitals included; reading the message does
    // not normalise it.
    r = deserialize_auth_message(
        auth_line(R"("requested_mode":"all","lang":" ZH_tw ","credential":{"type":"github","name":"prod"})"));
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->requested_mode, "all");
    EXPECT_EQ(r->lang, " ZH_tw ");
    ASSERT_TRUE(r->credential);
    EXPECT_EQ(r->credential->type, "github");
    EXPECT_EQ(r->credential->name, "prod");

    // The array form gives op, purpose, requested_mode, lang, credential, cwd, ppid, session and
    // client in that order. Absent optional values must be null so that later ones keep their
    // place, and the credential is itself an array of type and name.
    r = deserialize_auth_message(R"(["auth","p",null,"en",[null,"prod"],"/",1,"s","c"])");
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->lang, "en");
    ASSERT_TRUE(r->credential);
    EXPECT_FALSE(r->credential->type);
    EXPECT_EQ(r->credential->name, "prod");
}

// A hint without a type is accepted, but one without a name is refused, as the cases below show.
TEST(AuthMessage, CredentialHintNeedsOnlyName) {
    auto r = deserialize_auth_message(auth_line(R"("credential":{"name":"prod"})"));
    ASSERT_TRUE(r.ok()) << error_of(r);
    ASSERT_TRUE(r->credential);
    EXPECT_FALSE(r->credential->type);
    EXPECT_EQ(r->credential->name, "prod");
}

// Errors inside the credential name CredentialHint rather than AuthMessage, so the message tells
// which level failed. The array form is stricter than the object form: ["prod"] is refused because
// both elements must stand there, with null for an absent type. The ppid limit is checked with
// 4294967296, which is 2 to the 32nd and the first value too large for 32 bits.
TEST(AuthMessage, RefusesBadHandshakes) {
    struct Case {
        std::string line;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"({"op":"auth","purpose":"p","cwd":"/","ppid":1,"client":"c"})", "missing field `session` in struct AuthMessage"},
        {R"({"op":"auth","purpose":"p","cwd":"/","ppid":1,"session":"s"})", "missing field `client` in struct AuthMessage"},
        {R"({"op":"auth","cwd":"/","ppid":1,"session":"s","client":"c"})", "missing field `purpose` in struct AuthMessage"},
        {auth_line(R"("credential":{"type":"github"})"), "missing field `name` in struct CredentialHint"},
        {auth_line(R"("credential":{"name":"a","name":"b"})"), "duplicate field `name` in struct CredentialHint"},
        {auth_line(R"("credential":["prod"])"), "invalid length 1, expected struct CredentialHint with 2 elements"},
        {auth_line(R"("credential":"prod")"), "invalid type: expected struct CredentialHint"},
        {auth_line(R"("purpose":"again")"), "duplicate field `purpose` in struct AuthMessage"},
        {auth_line(R"("lang":5)"), "invalid type for field `lang` in struct AuthMessage: expected a string"},
        {R"({"op":"auth","purpose":"p","cwd":"/","ppid":-1,"session":"s","client":"c"})",
         "invalid type for field `ppid` in struct AuthMessage: expected u32"},
        {R"({"op":"auth","purpose":"p","cwd":"/","ppid":4294967296,"session":"s","client":"c"})",
         "invalid type for field `ppid` in struct AuthMessage: expected u32"},
        {R"(["auth","p",null,null,null,"/",1,"s"])", "invalid length 8, expected struct AuthMessage with 9 elements"},
        {R"(["auth","p",null,null,null,"/",1,"s","c",0])",
         "invalid length 10, expected struct AuthMessage with 9 elements"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(deserialize_auth_message(c.line)), c.expected) << c.line;
}

// The op member selects the variant and may come after the fields that belong to it, so those
// cannot be judged before the whole object has been seen. In the array form it comes first.
TEST(ProtectionProbe, ReadsTheStatusVariantWhereverTheTagStands) {
    struct Case {
        std::string_view line;
        std::uint32_t protocol;
        std::optional<std::string> lang;
    };
    const Case cases[] = {
        {R"({"op":"protection","protocol":4})", 4, std::nullopt},
        {R"({"protocol":4,"lang":"zh","op":"protection"})", 4, "zh"},
        {R"({"lang":null,"protocol":4,"op":"protection"})", 4, std::nullopt},
        {R"(["protection",4,"en"])", 4, "en"},
        // The version check is the caller's: it answers a mismatch with its own text.
        {R"({"op":"protection","protocol":3})", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = deserialize_protection_probe(c.line);
        ASSERT_TRUE(r.ok()) << c.line << ": " << error_of(r);
        // std::get throws if the result holds another variant, which fails the test.
        const auto& status = std::get<ProtectionProbe::Status>(r->variant);
        EXPECT_EQ(status.protocol, c.protocol) << c.line;
        EXPECT_EQ(status.lang, c.lang) << c.line;
    }
}

// Unlike requests and handshakes, a probe refuses members it does not know, even one whose value
// is null. The array needs exactly three elements with the tag counted, so a missing lang must be
// written as null.
TEST(ProtectionProbe, RefusesUnknownMembersAndVariants) {
    // Errors found once the variant is known carry this name. Trouble with the op member itself,
    // such as its absence or a number in its place, names ProtectionProbe instead.
    const std::string status = "struct variant ProtectionProbe::Status";
    struct Case {
        std::string_view line;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"op":"protection","protocol":4,"x":1})", "unknown field in " + status + ", expected `protocol` or `lang`"},
        {R"({"op":"protection","protocol":4,"id":null})", "unknown field in " + status + ", expected `protocol` or `lang`"},
        {R"({"op":"protection","protocol":"4"})", "invalid type for field `protocol` in " + status + ": expected u32"},
        {R"({"op":"protection","protocol":4.0})", "invalid type for field `protocol` in " + status + ": expected u32"},
        {R"({"op":"protection","protocol":-4})", "invalid type for field `protocol` in " + status + ": expected u32"},
        {R"({"op":"protection"})", "missing field `protocol` in " + status},
        {R"({"op":"status","protocol":4})", "unknown variant, expected `protection`"},
        {R"({"op":"Protection","protocol":4})", "unknown variant, expected `protection`"},
        {R"({"protocol":4})", "missing field `op` in ProtectionProbe"},
        {R"({"op":4,"protocol":4})", "invalid type for field `op` in ProtectionProbe: expected a variant name"},
        {R"({"op":"protection","op":"protection","protocol":4})", "duplicate field `op` in " + status},
        {R"(["protection",4])", "invalid length 2, expected " + status + " with 3 elements"},
        {R"(["protection",4,null,null])", "invalid length 4, expected " + status + " with 3 elements"},
        {R"(4)", "invalid type: expected " + status},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(deserialize_protection_probe(c.line)), c.expected) << c.line;
}

TEST(ReaderErrors, NeverQuoteTheInput) {
    // Each line is refused, and "s3cr3t" stands where a careless text would repeat it.
    const std::string_view requests[] = {
        R"({"id":"s3cr3t","op":"set"})",     R"({"id":1,"op":"set","params":{"value":s3cr3t}})",
        R"({"id":1,"op":"set","params":"s3cr3t")", R"({"id":1,"op":"set"} s3cr3t)",
        R"({"id":1e999999,"op":"s3cr3t"})", R"({"id":1,"op":"set","params":"s3cr3t\x"})",
        "{\"id\":1,\"op\":\"set\",\"params\":\"s3cr3t\xff\"}",
    };
    for (auto line : requests) {
        const std::string err = error_of(deserialize_request(line));
        // Without this check an accepted line would pass the others, since "(read)" holds no
        // secret either.
        EXPECT_NE(err, "(read)") << line;
        EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
        // Covers the row with 1e999999, where the text to keep out of the message is the number
        // itself.
        EXPECT_EQ(err.find("999"), std::string::npos) << err;
    }
    // A probe could repeat input from an unknown variant name, an unknown member name or a value
    // of the wrong type.
    for (auto line : {R"({"op":"s3cr3t","protocol":4})", R"({"op":"protection","protocol":4,"s3cr3t":1})",
                      R"({"op":"protection","protocol":"s3cr3t"})"}) {
        const std::string err = error_of(deserialize_protection_probe(line));
        EXPECT_NE(err, "(read)") << line;
        EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    }
    // Here the text stands both in a field that is valid and in the one with the wrong type.
    const std::string err = error_of(deserialize_auth_message(R"({"op":"auth","purpose":"s3cr3t","ppid":"s3cr3t"})"));
    EXPECT_NE(err, "(read)");
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
}

// Responses, ready messages and client contexts come out with their members sorted by name,
// whatever order the record declares. A success carries result and no error, a failure the
// reverse.
TEST(Writers, SortMembersByByteOrder) {
    EXPECT_EQ(text_of(serialize_response(Response::failure(3, "A purpose is required"))),
              R"({"error":"A purpose is required","id":3,"ok":false})");

    auto result = Json::parse(R"({"b":1,"a":[true,null]})");
    const Response success = Response::success(7, result);
    EXPECT_TRUE(success.ok());
    EXPECT_EQ(text_of(serialize_response(success)), R"({"id":7,"ok":true,"result":{"a":[true,null],"b":1}})");
    // A null result is still written, so a success without a value keeps its result member.
    EXPECT_EQ(text_of(serialize_response(Response::success(0, Json()))), R"({"id":0,"ok":true,"result":null})");
    EXPECT_EQ(text_of(serialize_response(Response::failure(UINT64_MAX, "x"))),
              R"({"error":"x","id":18446744073709551615,"ok":false})");

    EXPECT_EQ(text_of(serialize_ready_message(ReadyMessage::ready())), R"({"protocol":4,"ready":true})");
    EXPECT_EQ(text_of(serialize_ready_message(ReadyMessage::not_ready("unlock_denied"))),
              R"({"error":"unlock_denied","protocol":4,"ready":false})");

    EXPECT_EQ(text_of(serialize_client_context({})), "{}");
    // The values are given by position: cwd, ppid, client, session, agent_trust, peer_uid,
    // peer_pid. Reordering the fields of the struct would move them into other members.
    ClientContext context{"/w", 42, "claude", "s1", "trusted", 1000, 77};
    EXPECT_EQ(text_of(serialize_client_context(context)),
              R"({"agent_trust":"trusted","client":"claude","cwd":"/w","peer_pid":77,"peer_uid":1000,)"
              R"("ppid":42,"session":"s1"})");
    context = ClientContext{};
    context.client = "c";
    // Zero is a value that was set, so it is written, while the fields left empty are omitted.
    context.peer_pid = 0;
    EXPECT_EQ(text_of(serialize_client_context(context)), R"({"client":"c","peer_pid":0})");
}

// A message that is not ready must bring an error text, and one that is ready needs none. The
// protocol number is read but not judged, so 3 is accepted as well as 4. An ordinary response
// lacks both ready and protocol and is refused.
TEST(ReadyMessage, ReadsBothShapesAndNothingElse) {
    struct Case {
        const char* line;
        bool ok;
        std::optional<std::string> error;
        std::uint32_t protocol;
    };
    // In the rows that are refused, the last two values are fillers that are not compared.
    const Case cases[] = {
        {R"({"ready":true,"protocol":4})", true, std::nullopt, 4},
        {R"({"ready":true,"protocol":3,"extra":1})", true, std::nullopt, 3},
        {R"({"ready":false,"protocol":4,"error":"denied"})", true, "denied", 4},
        {R"([false,4,"denied"])", true, "denied", 4},
        {R"([true,4])", true, std::nullopt, 4},
        {R"({"ready":false,"protocol":4})", false, std::nullopt, 0},
        {R"({"ready":false,"protocol":4,"error":{"code":"x"}})", false, std::nullopt, 0},
        {R"({"ready":true})", false, std::nullopt, 0},
        {R"({"ready":"yes","protocol":4})", false, std::nullopt, 0},
        {R"({"ready":true,"protocol":-4})", false, std::nullopt, 0},
        {R"({"ready":true,"protocol":4,"ready":true})", false, std::nullopt, 0},
        {R"({"id":1,"ok":true,"result":{}})", false, std::nullopt, 0},
        {R"("ready")", false, std::nullopt, 0},
        {R"({"ready":true,"protocol":4} x)", false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto r = deserialize_ready_message(c.line);
        ASSERT_EQ(r.ok(), c.ok) << c.line;
        // A refused line holds no message, so there is nothing further to compare.
        if (!c.ok)
            continue;
        EXPECT_EQ(r->error, c.error) << c.line;
        EXPECT_EQ(r->protocol, c.protocol) << c.line;
    }
    // There is no separate ready flag to set here: with no error the record is written as ready,
    // and its own protocol number is kept instead of the current one.
    const ReadyMessage old{std::nullopt, 3};
    EXPECT_EQ(text_of(serialize_ready_message(old)), R"({"protocol":3,"ready":true})");
}

// The handshake keeps its fields in declared order instead of sorting them, so purpose comes
// before lang and cwd. Unset optional fields are left out, while ppid is written as 0 because it
// is not optional.
TEST(Writers, ClientRecordsKeepDeclarationOrder) {
    AuthMessage auth;
    auth.op = "auth";
    auth.purpose = "read key";
    auth.lang = "en";
    auth.cwd = "/w";
    auth.session = "0123456789ab";
    auth.client = "corsanth";
    EXPECT_EQ(to_std(write_compact(serialize_auth_message(auth))),
              R"({"op":"auth","purpose":"read key","lang":"en","cwd":"/w","ppid":0,"session":"0123456789ab",)"
              R"("client":"corsanth"})");
    // Setting the two remaining optional fields must slot them into their declared places,
    // requested_mode after purpose and credential after lang, not at the end.
    auth.requested_mode = "per_use";
    auth.credential = CredentialHint{"api", "openai"};
    const std::string full = to_std(write_compact(serialize_auth_message(auth)));
    EXPECT_EQ(full, R"({"op":"auth","purpose":"read key","requested_mode":"per_use","lang":"en",)"
                    R"("credential":{"type":"api","name":"openai"},"cwd":"/w","ppid":0,"session":"0123456789ab",)"
                    R"("client":"corsanth"})");
    // What the client writes, the helper reads back unchanged.
    const auto back = deserialize_auth_message(full);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->requested_mode, "per_use");
    EXPECT_EQ(back->credential->type, "api");
    // A hint without a type leaves that member out instead of writing null.
    auth.credential = CredentialHint{std::nullopt, "openai"};
    EXPECT_NE(to_std(write_compact(serialize_auth_message(auth))).find(R"("credential":{"name":"openai"})"),
              std::string::npos);

    // The request's own members stay in the order id, op, params, but the objects inside params
    // are sorted at every depth: z before a becomes a before z, and c before b within a becomes b
    // before c.
    Request request{7, "get", JsonBox(Json::parse(R"({"z":1,"a":{"c":2,"b":3}})"))};
    EXPECT_EQ(to_std(write_compact(serialize_request(request))), R"({"id":7,"op":"get","params":{"a":{"b":3,"c":2},"z":1}})");
    // Reading the written text back checks that the two directions agree on the format.
    const auto read = deserialize_request(to_std(write_compact(serialize_request(request))));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->id, 7u);
}

}  // namespace
}  // namespace ct::ipc
