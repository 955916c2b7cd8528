/*
 * Pins the fixed tables and small helpers behind the dispatcher: operation names and their
 * indexes, which operations need a purpose or a grant and which are quiet, the lenient parameter
 * readers, and the bilingual texts. The operation tests walk the indexes below kDispatchOpCount,
 * so the name array and the index sets share one numbering and must change together when an
 * operation is added or moved. The display language is process-wide state, so tests that check
 * texts set it first, and those that switch to Chinese end in English again.
 */
#include "ct-core/dispatch_op.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core_fixture.hpp"
#include "ct-core/grant_mode_text.hpp"
#include "ct-base/time.hpp"
#include "ct-core/params.hpp"

namespace ct::core {
namespace {

using namespace testing;

TEST(DispatchOp, NamesAreExactAndIndexed) {
    const char* names[] = {"listTypes", "createType", "deleteType", "list", "exists", "info",
                           "get", "set", "delete", "setupProtocol", "oauthExchange", "oauthDeviceStart",
                           "oauthDevicePoll", "accessToken", "totp", "aws", "auditQuery", "httpConfigure",
                           "httpRequest", "httpTest", "grant", "settings", "sessionInfo", "gatewayOpen"};
    // The array is indexed without a bounds check, so it needs a name for every index below
    // kDispatchOpCount. Both directions are checked: "get" must give 6, and 6 must give "get".
    for (std::uint8_t i = 0; i < kDispatchOpCount; ++i) {
        EXPECT_EQ(op_from_name(names[i]), i) << names[i];
        EXPECT_EQ(op_name(static_cast<DispatchOp>(i)), names[i]);
    }
    // Names match exactly: no case folding, no trimming, and the empty text is no operation
    // either.
    for (const char* other : {"ListTypes", "list ", " list", "", "DELETE", "delete_", "auditquery"})
        EXPECT_EQ(op_from_name(other), kNoOperation) << '"' << other << '"';
}

TEST(DispatchOp, SessionRefusalTextsAreBilingual) {
    i18n::set_language("zh");
    EXPECT_EQ(unknown_operation_text("ListTypes"), "未知操作 ListTypes");
    EXPECT_EQ(purpose_required_text(), "必须说明本次操作的目的（purpose）");
    i18n::set_language("en");
    EXPECT_EQ(unknown_operation_text("list "), "Unknown operation list ");
    EXPECT_EQ(purpose_required_text(), "A purpose is required for this operation");
    // The purpose is tidied before use: the tab and the newline go and one space stays between the
    // words. A number or a single letter counts as no purpose at all.
    EXPECT_EQ(request_purpose(json(R"({"purpose":"\ttidy\n up "})")), "tidy up");
    EXPECT_EQ(request_purpose(json(R"({"purpose":5})")), std::nullopt);
    EXPECT_EQ(request_purpose(json(R"({"purpose":"x"})")), std::nullopt);
}

TEST(DispatchOp, PropertiesFollowTheOperationTable) {
    // The numbers are positions in the name list above. Position 12, oauthDevicePoll, is the odd
    // one: it needs a grant but no purpose, and it is quiet.
    const std::set<int> purpose = {1, 2, 6, 7, 8, 9, 10, 11, 13, 14, 15, 17, 18, 19, 20, 23};
    const std::set<int> grant = {6, 10, 11, 12, 13, 14, 15, 17, 18, 19, 23};
    const std::set<int> quiet = {4, 5, 12, 16, 22};
    const Json no_params = Json::object();
    for (int i = 0; i < kDispatchOpCount; ++i) {
        const auto op = static_cast<DispatchOp>(i);
        EXPECT_EQ(purpose_required(op), purpose.contains(i)) << i;
        EXPECT_EQ(grant_required(op), grant.contains(i)) << i;
        // Whether settings is quiet depends on its parameters, so it has a test of its own below.
        if (op != DispatchOp::settings) {
            EXPECT_EQ(is_quiet(op, no_params), quiet.contains(i)) << i;
        }
    }
}

TEST(DispatchOp, SettingsIsQuietOnlyWhenItReads) {
    struct Case {
        std::string_view params;
        bool quiet;
    };
    // A call counts as a write once forget is JSON true or a setting is present and not null. A
    // setting of the wrong type, such as grant_mode 5, still counts, while forget as the text
    // "true" does not.
    const Case cases[] = {
        {"{}", true},
        {"null", true},
        {R"({"purpose":"look"})", true},
        {R"({"forget":false,"grant_mode":null})", true},
        {R"({"forget":"true"})", true},
        {R"({"forget":true})", false},
        {R"({"grant_mode":"per_use"})", false},
        {R"({"grant_mode":5})", false},
        {R"({"remember_hours":8})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_quiet(DispatchOp::settings, json(c.params)), c.quiet) << c.params;
}

TEST(Params, ReadersNeverFailAndTakeOnlyTheirType) {
    const Json p = json(R"({"s":"text","t":true,"f":false,"one":1,"neg":-3,"big":18446744073709551615,)"
                        R"("half":2.5,"ts":"true","nul":null,"list":["a",3,"b",null],"obj":{}})");
    EXPECT_EQ(read_str_param(p, "s"), "text");
    EXPECT_EQ(read_str_param(p, "one"), std::nullopt);
    EXPECT_EQ(read_str_param(p, "missing"), std::nullopt);
    EXPECT_TRUE(read_bool_param(p, "t"));
    for (const char* name : {"f", "one", "ts", "nul", "missing"})
        EXPECT_FALSE(read_bool_param(p, name)) << name;
    EXPECT_EQ(read_number_param(p, "one"), 1.0);
    EXPECT_EQ(read_number_param(p, "neg"), -3.0);
    // Numbers are read as double, so 2^64 - 1 comes back rounded to 2^64; the literal on the right
    // rounds the same way, which makes the two equal.
    EXPECT_EQ(read_number_param(p, "big"), 18446744073709551615.0);
    EXPECT_EQ(read_number_param(p, "half"), 2.5);
    EXPECT_EQ(read_number_param(p, "s"), std::nullopt);
    EXPECT_NE(param_present(p, "obj"), nullptr);
    EXPECT_EQ(param_present(p, "nul"), nullptr);
    EXPECT_EQ(param_present(p, "missing"), nullptr);
    // Elements that are not strings (3 and null) are skipped and the others keep their order.
    EXPECT_EQ(read_str_list_param(p, "list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(read_str_list_param(p, "s").empty());
    // params that is not an object has no members
    EXPECT_EQ(read_str_param(json(R"(["s"])"), "s"), std::nullopt);
    EXPECT_FALSE(read_bool_param(Json(), "t"));
}

TEST(Params, AddNoteReplacesAnEarlierOne) {
    Json answer = json(R"({"mode":"per_use","note":"old"})");
    add_note(answer, "Cleared the remembered authorization");
    EXPECT_EQ(compact(answer), R"({"mode":"per_use","note":"Cleared the remembered authorization"})");
}

TEST(Params, NowIsWholeMillisecondsSinceTheEpoch) {
    const double before = static_cast<double>(base::now_unix_millis());
    const double now = now_unix_ms();
    EXPECT_EQ(now, std::floor(now));
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60000.0);
}

TEST(Params, CredentialReferenceIsCheckedTypeFirst) {
    i18n::set_language("en");
    EXPECT_EQ(error_of(format_credential_ref(" work ", "api-key")), "(ok)");
    EXPECT_EQ(*format_credential_ref(" work ", "api-key\t"), "work/api-key");
    // Both parts are invalid here, and only the type is reported.
    EXPECT_EQ(error_of(format_credential_ref("Bad", "Bad")),
              "Invalid credential type \"Bad\": only lowercase letters, digits, _ . - are allowed, must start with a "
              "letter or digit, max 64 characters");
    EXPECT_EQ(error_of(format_credential_ref("work", "")),
              "Invalid credential name \"\": only lowercase letters, digits, _ . @ : - are allowed, must start with a "
              "letter or digit, max 128 characters");
}

TEST(GrantModeText, DescribesEachModeInTheProcessLanguage) {
    using ipc::GrantMode;
    i18n::set_language("en");
    // The hours matter to the remember mode alone. There 0 means forever, and whole hours print
    // without a decimal part.
    EXPECT_EQ(describe_grant_mode(GrantMode::per_use, 8), "Approve every use of a credential");
    EXPECT_EQ(describe_grant_mode(GrantMode::per_credential, 8), "Approve each credential for this session");
    EXPECT_EQ(describe_grant_mode(GrantMode::per_session, 8),
              "Allow all credentials for this session; unlock each new session");
    EXPECT_EQ(describe_grant_mode(GrantMode::remember, 0),
              "Remember all credential approvals (forever); unlock each new session");
    EXPECT_EQ(describe_grant_mode(GrantMode::remember, 1.5),
              "Remember all credential approvals (1.5 hours); unlock each new session");
    EXPECT_EQ(describe_grant_mode(GrantMode::remember, 8760),
              "Remember all credential approvals (8760 hours); unlock each new session");
    i18n::set_language("zh");
    EXPECT_EQ(describe_grant_mode(GrantMode::remember, 8), "记住全部凭证授权（8 小时），新会话仍需解锁");
    EXPECT_EQ(describe_grant_mode(GrantMode::remember, 0), "记住全部凭证授权（永久），新会话仍需解锁");
    EXPECT_EQ(describe_grant_mode(GrantMode::per_session, 0), "本会话可使用全部凭证，新会话需解锁");
    i18n::set_language("en");
}

}  // namespace
}  // namespace ct::core
