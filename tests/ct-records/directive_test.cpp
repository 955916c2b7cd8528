// Directives, their results and intents, the issue params, the settings record and the
// argument records of the ops.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "ct-records/directive.hpp"
#include "ct-records/remote_params.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::error_of;
using test::edit;
using test::removed;
using test::text_of;
using test::tree;

const std::string kDirective =
    R"({"kind":"directive","id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","iss":"dev-a","iss_alg":"ES256","iss_kind":"device",)"
    R"("aud":"dev-b","op":"set_mode","args":{"mode":"strict"},"nonce":"n0nce","exp":1718000600,"sig":"AAAA"})";

TEST(DirectiveRecord, DirectiveTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads and writes back as given
    };
    const Case cases[] = {
        {"plain", kDirective, ""},
        {"no sig", edit(kDirective, "/sig", removed), "missing field `sig`"},
        {"extra", edit(kDirective, "/zz", R"({"b":[1]})"), ""},
        {"args array", edit(kDirective, "/args", "[]"), "invalid type: sequence, expected a map"},
        {"args text", edit(kDirective, "/args", R"("x")"), "invalid type: string (value not shown), expected a map"},
        {"exp -1", edit(kDirective, "/exp", "-1"), ""},
        {"exp 2^63", edit(kDirective, "/exp", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"iss_kind retained", edit(kDirective, "/iss_kind", R"("robot")"), ""},
        {"unknown op", edit(kDirective, "/op", R"("reboot")"), "unknown variant `reboot`, expected one of `set_mode`, "
         "`revoke_grant`, `revoke_all_grants`, `lock`, `set_unlock_ttl`, `set_class`, `set_device_label`, "
         "`revoke_device`, `notify`, `query_status`, `query_pending`, `query_grants`, `query_audit`, `cancel_approval`"},
        {"array", "[]", "invalid type: sequence, expected struct Directive"},
    };
    for (const auto& c : cases) {
        const auto directive = from_json<Directive>(c.input);
        if (!c.error.empty()) {
            ASSERT_FALSE(directive.ok()) << c.name;
            EXPECT_EQ(directive.error().message, c.error) << c.name;
            const auto parsed = parse_directive_json(c.input);
            ASSERT_FALSE(parsed.ok()) << c.name;
            EXPECT_EQ(parsed.error().code, "invalid_json") << c.name;
            continue;
        }
        ASSERT_TRUE(directive.ok()) << c.name << ": " << directive.error().message;
        EXPECT_EQ(to_value(*directive), tree(c.input)) << c.name;
        EXPECT_EQ(tree(text_of(to_json(*directive))), tree(c.input)) << c.name;
        EXPECT_EQ(parse_directive_json(c.input).value(), *directive) << c.name;
    }
}

TEST(DirectiveRecord, UnsignedFormAndSigningText) {
    const std::string unsigned_text = edit(kDirective, "/sig", removed);
    const auto read = unsigned_directive_from_json(tree(unsigned_text));
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->sig, "");
    EXPECT_EQ(unsigned_directive_to_value(*read), tree(unsigned_text));
    EXPECT_EQ(unsigned_directive_from_json(tree(kDirective)).error().message, "unsigned input contains sig");
    EXPECT_EQ(unsigned_directive_from_json(tree("[]")).error().message, "expected unsigned object");
    EXPECT_EQ(unsigned_directive_from_json(tree(edit(unsigned_text, "/args", "[]"))).error().message,
              "invalid unsigned object");

    const auto signed_one = from_json<Directive>(kDirective).value();
    EXPECT_EQ(directive_signing_input(*read).value(), directive_signing_input(signed_one).value());
    const auto extra = from_json<Directive>(edit(kDirective, "/zz", "1")).value();
    const auto with_extra = directive_signing_input(extra).value();
    EXPECT_NE(with_extra, directive_signing_input(signed_one).value());
    EXPECT_NE(with_extra.find(R"("zz":1)"), std::string::npos);
    EXPECT_TRUE(text_of(to_json(extra)).ends_with(R"("sig":"AAAA","zz":1})"));
}

TEST(DirectiveRecord, ResultAndIntentTable) {
    // DirectiveResult
    const DirectiveResult ok{"d1", true, std::nullopt, {}, Json::object()};
    EXPECT_EQ(text_of(to_json(ok)), R"({"id":"d1","ok":true,"error":null,"state":{}})");
    EXPECT_EQ(to_canonical_json(ok).value(), R"({"error":null,"id":"d1","ok":true,"state":{}})");
    EXPECT_EQ(from_json<DirectiveResult>(R"({"id":"d1","ok":true,"state":{}})").error().message,
              "missing field `error`");
    EXPECT_EQ(from_json<DirectiveResult>(R"({"id":"d1","ok":false,"error":"expired","state":{},"x":1})")
                  .value()
                  .error,
              "expired");
    EXPECT_EQ(from_json<DirectiveResult>(R"({"id":"d1","ok":true,"error":null,"state":[]})").error().message,
              "invalid type: sequence, expected a map");

    struct Case {
        const char* name;
        std::string input;
        std::string error;        // empty: reads
        bool unsigned_directive;  // read as an unsigned directive
    };
    const std::string intent = R"({"kind":"directive","aud":"d","op":"lock","args":{}})";
    const Case cases[] = {
        {"intent", intent, "", false},
        {"intent array", R"(["directive","d","lock",{}])", "", false},
        {"intent with x", edit(intent, "/x", "1"), "unknown field `x`, expected one of `kind`, `aud`, `op`, `args`",
         false},
        {"intent array of 3", R"(["directive","d","lock"])",
         "invalid length 3, expected struct DirectiveIntent with 4 elements", false},
        {"intent array of 5", R"(["directive","d","lock",{},1])", "invalid length 5, expected fewer elements in array",
         false},
        {"intent without args", edit(intent, "/args", removed), "missing field `args`", false},
        {"intent with iss", edit(intent, "/iss", R"("dev-a")"), "invalid unsigned object", true},
        {"unsigned directive", edit(kDirective, "/sig", removed), "", true},
        {"signed directive", kDirective, "unsigned input contains sig", true},
    };
    for (const auto& c : cases) {
        const auto params = directive_issue_params(tree(c.input));
        if (!c.error.empty()) {
            // The record's reader says what failed; the params road says only invalid_json.
            const auto read = c.unsigned_directive ? error_of(unsigned_directive_from_json(tree(c.input)))
                                                   : error_of(from_json<DirectiveIntent>(c.input));
            EXPECT_EQ(read, c.error) << c.name;
            ASSERT_FALSE(params.ok()) << c.name;
            EXPECT_EQ(params.error().code, "invalid_json") << c.name;
            EXPECT_EQ(params.error().message, "invalid_json") << c.name;
            continue;
        }
        ASSERT_TRUE(params.ok()) << c.name << ": " << params.error().message;
        EXPECT_EQ(std::holds_alternative<Directive>(*params), c.unsigned_directive) << c.name;
        if (!c.unsigned_directive) {
            EXPECT_EQ(std::get<DirectiveIntent>(*params).op, DirectiveOp::lock) << c.name;
        }
    }
}

TEST(DirectiveRecord, StateWireTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;    // empty: reads
        std::string written;  // its compact text
    };
    const Case cases[] = {
        {"empty object", "{}", "", R"({"mode":null,"unlock_ttl_s":null,"classes":{}})"},
        {"all null", R"({"mode":null,"unlock_ttl_s":null,"classes":{}})", "",
         R"({"mode":null,"unlock_ttl_s":null,"classes":{}})"},
        {"extras skipped", R"({"mode":"m","other":1})", "", R"({"mode":"m","unlock_ttl_s":null,"classes":{}})"},
        {"classes", R"({"classes":{"b":[{"x":1},5],"a":[null,0]},"unlock_ttl_s":60})", "",
         R"({"mode":null,"unlock_ttl_s":60,"classes":{"a":[null,0],"b":[{"x":1},5]}})"},
        {"array of 2", R"(["m",5])", "", R"({"mode":"m","unlock_ttl_s":5,"classes":{}})"},
        {"array of 2 nulls", R"([null,null])", "", R"({"mode":null,"unlock_ttl_s":null,"classes":{}})"},
        {"array of 3", R"(["m",5,{"c":[{},1]}])", "", R"({"mode":"m","unlock_ttl_s":5,"classes":{"c":[{},1]}})"},
        {"array of 1", R"(["m"])", "invalid length 1, expected struct DirectiveStateWire with 3 elements", ""},
        {"array of 4", R"(["m",5,{},1])", "invalid length 4, expected fewer elements in array", ""},
        {"classes null", R"({"classes":null})", "invalid type: null, expected a map", ""},
        {"class of one element", R"({"classes":{"c":[1]}})",
         "invalid value: sequence of 1 elements, expected a tuple of size 2", ""},
        {"class exp negative", R"({"classes":{"c":[1,-1]}})", "invalid value: integer `-1`, expected u64", ""},
        {"ttl negative", R"({"unlock_ttl_s":-1})", "invalid value: integer `-1`, expected u64", ""},
        {"text", R"("m")", "invalid type: string (value not shown), expected struct DirectiveStateWire", ""},
    };
    for (const auto& c : cases) {
        const auto wire = from_json<DirectiveStateWire>(c.input);
        if (!c.error.empty()) {
            ASSERT_FALSE(wire.ok()) << c.name;
            EXPECT_EQ(wire.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(wire.ok()) << c.name << ": " << wire.error().message;
        EXPECT_EQ(text_of(to_json(*wire)), c.written) << c.name;
        EXPECT_EQ(to_canonical_json(*wire).value(), to_canonical_json(from_json<DirectiveStateWire>(c.written).value()).value());
        EXPECT_EQ(from_json<DirectiveStateWire>(c.written).value(), *wire) << c.name;
    }
    const auto canonical = to_canonical_json(from_json<DirectiveStateWire>(R"(["m",5])").value());
    EXPECT_EQ(canonical.value(), R"({"classes":{},"mode":"m","unlock_ttl_s":5})");
}

TEST(DirectiveRecord, ArgumentsTable) {
    struct Case {
        DirectiveOp op;
        std::string args;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {DirectiveOp::set_mode, R"({"mode":"strict","x":1})", ""},
        {DirectiveOp::set_mode, R"({})", "missing field `mode`"},
        {DirectiveOp::revoke_grant, R"({"jti":"j"})", ""},
        {DirectiveOp::set_unlock_ttl, R"({"seconds":-1})", "invalid value: integer `-1`, expected u64"},
        {DirectiveOp::set_class, R"({"name":"n","match":{"host":"h"},"exp_s":0})", ""},
        {DirectiveOp::set_class, R"({"name":"n","match":[],"exp_s":0})", "invalid type: sequence, expected a map"},
        {DirectiveOp::set_device_label, R"({"label":"Phone"})", ""},
        {DirectiveOp::revoke_device, R"({"device_id":"d"})", ""},
        {DirectiveOp::revoke_device, R"({"device_id":"d","confirm":"Phone"})", ""},
        {DirectiveOp::notify, R"({"policy":"both"})", ""},
        {DirectiveOp::notify, R"({"policy":"Both"})",
         "unknown variant `Both`, expected one of `prefer-local`, `always-phone`, `both`"},
        {DirectiveOp::query_grants, R"({})", ""},
        {DirectiveOp::query_grants, R"({"after":null,"limit":65535})", ""},
        {DirectiveOp::query_grants, R"({"limit":70000})", "invalid value: integer `70000`, expected u16"},
        {DirectiveOp::query_grants, R"({"x":1})", "unknown field `x`, expected `after` or `limit`"},
        {DirectiveOp::query_audit, R"({"since":5})", "missing field `limit`"},
        {DirectiveOp::query_audit, R"({"since":5,"limit":10})", ""},
        {DirectiveOp::cancel_approval, R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4"})", ""},
        {DirectiveOp::cancel_approval, R"({})", "missing field `approval_id`"},
        {DirectiveOp::lock, R"({"anything":[1]})", ""},
        {DirectiveOp::query_status, R"({})", ""},
    };
    for (const auto& c : cases) {
        const auto args = read_directive_args(c.op, tree(c.args));
        const std::string name = std::string(enum_text(c.op)) + " " + c.args;
        if (!c.error.empty()) {
            ASSERT_FALSE(args.ok()) << name;
            EXPECT_EQ(args.error().message, c.error) << name;
            continue;
        }
        ASSERT_TRUE(args.ok()) << name << ": " << args.error().message;
    }
    const auto grants = read_directive_args(DirectiveOp::query_grants, tree("{}")).value();
    ASSERT_TRUE(std::holds_alternative<GrantListParams>(grants));
    EXPECT_FALSE(std::get<GrantListParams>(grants).after);
    EXPECT_EQ(std::get<GrantListParams>(grants).limit, 50);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read_directive_args(DirectiveOp::lock, tree("{}")).value()));
    EXPECT_EQ(std::get<RevokeDeviceArgs>(
                  read_directive_args(DirectiveOp::revoke_device, tree(R"({"device_id":"d","confirm":"P"})")).value())
                  .confirm,
              "P");
}

}  // namespace
}  // namespace ct::records
