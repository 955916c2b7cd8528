// The remote dialog views built from the helper's payloads: the screen on displayed text, the
// context, every check of an approval request, the scope choices, the pairing and label
// views, and the records handed to the dialog, each text in both languages.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-agent/remote_views.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::agent {
namespace {

using base::json::Json;
using ct::test::parsed;
using ct::test::compact;

// Equal to the exp of base_request, so the shared request sits right on its expiry limit. Building
// at this time succeeds, while an exp one second lower, 1799999999, is refused as expired. Moving
// this constant alone would either expire the shared request or take the tests off that boundary.
constexpr std::int64_t kViewsNow = 1'800'000'000;

// A "use" request of tier T1 for an HTTP call, expiring at kViewsNow.
Json base_request() {
    // The tests below copy this request and change a field or two, so it has to pass every check
    // as written. Its values also keep optional rows away: merged_count 1 adds no merge row, tpm2
    // adds no protection row, and tier T1 with min_level quick leaves both choices without the
    // strong flag. The requested scope is the second option, which makes the expected selected
    // index 1 instead of a default-looking 0.
    return parsed(R"({"kind":"use","tier":"T1","approval_id":"a1","digest":"d","nonce":"n","exp":1800000000,
        "min_level":"quick","merged_count":1,"purpose":"deploy the site",
        "requester":{"label":"laptop","device_id":"dev2","os":"Linux","protection":{"kind":"tpm2"}},
        "agent":{"runtime":"claude","cwd":"/src/site","user":"ann","pid":42},
        "credential":{"display":"GitHub","kind":"token","ref":"c1","proxy_only":true},
        "operation":{"method":"POST","host":"api.github.com","path":"/repos/x","body_bytes":12,"summary":"Create a repo"},
        "scope_options":["per_use","remember:8h"],"requested_scope":"remember:8h"})");
}

// Sets only the time and leaves the other fields at their defaults, which add no clock offset,
// backlog or unattended row. Tests that want one of those rows start from this context and set the
// field themselves.
RemoteContext context_at(std::int64_t now = kViewsNow) {
    RemoteContext context;
    context.now = now;
    return context;
}

// Builds in Chinese, then in English; the language is English again afterwards.
template <typename Build>
auto in_both(const Build& build) {
    // The language has to be set before build runs, because the view texts are chosen while the
    // view is being built and stay fixed afterwards. The callable runs twice, so it must give the
    // same view on both runs apart from the language; the callers here build from a request they
    // don't modify in between.
    i18n::set_language("zh");
    auto zh = build();
    i18n::set_language("en");
    auto en = build();
    // The Chinese result comes first, and the callers' structured bindings rely on that order.
    return std::pair{std::move(zh), std::move(en)};
}

// The code is optional in an error, so an error without one becomes "(none)" and fails the
// comparison with a readable message instead of dereferencing an empty value.
std::string code_of(const base::Error& error) { return error.code.value_or("(none)"); }

// "label=value" with " !" for a red row and " ~" for a secondary one.
std::vector<std::string> row_lines(const std::vector<ViewRow>& rows) {
    // Folding the flags into the text lets one vector comparison check label, value, order, red
    // and secondary together. The software key case, for example, expects "Source=laptop · Linux ·
    // software_key !", so losing the red flag fails just as a wrong value would.
    std::vector<std::string> out;
    for (const ViewRow& row : rows)
        out.push_back(row.label + "=" + row.value + (row.red ? " !" : "") + (row.secondary ? " ~" : ""));
    return out;
}

// The language set through i18n is shared between tests, not held in the fixture. Restoring
// English in TearDown covers a test that ends while Chinese is still active, for example when a
// build throws inside in_both, and the tests that build without in_both expect English.
class RemoteViews : public ::testing::Test {
  protected:
    void TearDown() override { i18n::set_language("en"); }
};

TEST_F(RemoteViews, DisplayTextScreen) {
    // Pairs an input with whether the screen accepts it.
    struct Case {
        std::string text;
        bool ok;
    };
    // The limit counts bytes: 8192 pass and 8193 don't. Tab and line feed are the control
    // characters let through; BEL, CR, DEL, NUL and U+0085 are refused. Of the direction
    // characters, the embedding, override and isolate ones (U+202A, U+202E, U+2066, U+2069) are
    // refused because they can reorder the text around them, while the plain mark U+200E passes.
    // The NUL case passes an explicit length of 4, since a string built from the bare literal
    // would stop before the NUL.
    const std::vector<Case> cases = {
        {std::string(8192, 'a'), true},
        {std::string(8193, 'a'), false},
        {"tab\there", true},
        {"line\nfeed", true},
        {"bell\x07", false},
        {"cr\r", false},
        {"del\x7f", false},
        {"c1 \xC2\x85", false},
        {"rlo \xE2\x80\xAE", false},
        {"lre \xE2\x80\xAA", false},
        {"isolate \xE2\x81\xA6", false},
        {"pdi \xE2\x81\xA9", false},
        {"lrm \xE2\x80\x8E and 中文", true},
        {"bad \xFF utf-8", false},
        {std::string("nul\0", 4), false},
    };
    for (const Case& c : cases) {
        // Accepted text must come back byte for byte, so the screen rejects and does not clean up.
        // The message is cut to 40 bytes to keep the 8 KiB cases from flooding the output.
        const auto checked = check_display_text(c.text);
        EXPECT_EQ(checked.ok(), c.ok) << c.text.substr(0, 40);
        if (checked.ok())
            EXPECT_EQ(*checked, c.text);
        else
            EXPECT_EQ(code_of(checked.error()), "invalid_remote_request");
    }
}

TEST_F(RemoteViews, Context) {
    // A null pointer means no context was sent, which is valid and gives defaults with the current
    // time.
    const auto absent = parse_remote_context(nullptr);
    ASSERT_TRUE(absent.ok());
    // The clock value can't be predicted, so the test only requires a plausible present-day time
    // in Unix seconds. A default of 0 would fail here.
    EXPECT_GT(absent->now, 1'700'000'000);
    EXPECT_FALSE(absent->created_at);
    EXPECT_EQ(absent->backlog_count, 0u);
    EXPECT_FALSE(absent->unattended);

    // A null clock_skew_s reads the same as a missing one, and a negative created_at is kept as it
    // is. A valid now of 5 must win over the clock, however old it is.
    const Json full = parsed(R"({"now":5,"created_at":-3,"clock_skew_s":null,"backlog_count":2,"unattended":true})");
    const auto read = parse_remote_context(&full);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->now, 5);
    EXPECT_EQ(read->created_at, -3);
    EXPECT_FALSE(read->clock_skew_s);
    EXPECT_EQ(read->backlog_count, 2u);
    EXPECT_TRUE(read->unattended);

    // `now` never fails: anything but a signed 64-bit integer is the clock.
    for (const char* text : {R"({"now":1.5})", R"({"now":"5"})", R"({"now":9223372036854775808})", "null"}) {
        // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so it
        // counts as unusable and must not wrap to a negative time. The text "null" is a present
        // pointer to a JSON null, which is treated like a missing context.
        const Json context = parsed(text);
        const auto got = parse_remote_context(&context);
        ASSERT_TRUE(got.ok()) << text;
        EXPECT_GT(got->now, 1'700'000'000) << text;
    }
    // The remaining fields are strict: a wrong type or range refuses the whole context instead of
    // falling back to a default. Null is accepted for clock_skew_s but not for backlog_count, and
    // an array is refused even though a JSON null in its place is accepted.
    for (const char* text : {R"({"created_at":1.5})", R"({"clock_skew_s":"1"})", R"({"created_at":9223372036854775808})",
                             R"({"backlog_count":null})", R"({"backlog_count":-1})", R"({"unattended":1})", "[]"}) {
        const Json context = parsed(text);
        const auto got = parse_remote_context(&context);
        ASSERT_FALSE(got.ok()) << text;
        EXPECT_EQ(code_of(got.error()), "invalid_remote_request") << text;
    }
}

// Checks the unmodified request in full, so the later tests need to compare only what differs from
// it. The expected record lists its keys alphabetically, the order in which the JSON library's
// default object type keeps them.
TEST_F(RemoteViews, ApprovalTextsInBothLanguages) {
    const auto [zh, en] = in_both([] { return build_approval_view(base_request(), context_at()); });
    // Both results are checked before use because the lines below dereference them directly.
    ASSERT_TRUE(zh.ok() && en.ok());
    EXPECT_EQ(zh->title, "laptop 上的 claude 请求使用 GitHub");
    EXPECT_EQ(en->title, "claude on laptop requests use of GitHub");
    EXPECT_EQ(zh->summary, "Create a repo");
    // The comparison covers row order as well as content. The agent's own description is the one
    // secondary row, which sets it apart from the facts about the request. The pid and device_id
    // of the request appear in no row.
    EXPECT_EQ(row_lines(zh->rows), (std::vector<std::string>{
                                       "凭证=GitHub · token · 仅经代理使用",
                                       "方法 / 主机=POST  api.github.com",
                                       "路径 / 大小=/repos/x · 12 B",
                                       "来自=laptop · Linux · tpm2",
                                       "agent=claude · /src/site · 用户 ann",
                                       "agent 自述=deploy the site ~",
                                       "风险=普通写入（T1）",
                                   }));
    EXPECT_EQ(row_lines(en->rows), (std::vector<std::string>{
                                       "Credential=GitHub · token · Proxy only",
                                       "Method / host=POST  api.github.com",
                                       "Path / size=/repos/x · 12 B",
                                       "Source=laptop · Linux · tpm2",
                                       "Agent=claude · /src/site · User ann",
                                       "Agent's description=deploy the site ~",
                                       "Risk=Ordinary write (T1)",
                                   }));
    EXPECT_EQ(zh->scope_label, "范围");
    EXPECT_EQ(en->scope_label, "Scope");
    EXPECT_EQ(zh->deny_label, "拒绝");
    EXPECT_EQ(en->deny_label, "Deny");
    EXPECT_EQ(zh->reason_placeholder, "拒绝原因（可选，一句话）");
    EXPECT_EQ(en->reason_placeholder, "Reason for denial (optional, one sentence)");
    // This is the position of requested_scope within scope_options: remember:8h is the second
    // entry of ["per_use","remember:8h"], hence 1.
    EXPECT_EQ(en->selected, 1u);
    EXPECT_FALSE(en->title_red);
    // The view carries the request it was built from, unchanged.
    EXPECT_EQ(*en->request, base_request());
    ASSERT_EQ(zh->scopes.size(), 2u);
    EXPECT_EQ(zh->scopes[0].label, "这一次");
    EXPECT_EQ(zh->scopes[1].label, "记住 8 小时");
    EXPECT_EQ(en->scopes[1].label, "Remember for 8 hours");
    // A quick choice gets the plain label; the strong ones in ScopeChoices read "Allow (Hello)".
    EXPECT_EQ(zh->scopes[0].allow_label, "允许");
    EXPECT_EQ(en->scopes[0].allow_label, "Allow");

    // The record: strong flags and the request copy stay out.
    EXPECT_EQ(compact(approval_view_to_json(*en)),
              R"J({"deny_label":"Deny","kind":"approval","reason_placeholder":"Reason for denial (optional, one sentence)",)J"
              R"J("rows":[{"label":"Credential","red":false,"secondary":false,"value":"GitHub · token · Proxy only"},)J"
              R"J({"label":"Method / host","red":false,"secondary":false,"value":"POST  api.github.com"},)J"
              R"J({"label":"Path / size","red":false,"secondary":false,"value":"/repos/x · 12 B"},)J"
              R"J({"label":"Source","red":false,"secondary":false,"value":"laptop · Linux · tpm2"},)J"
              R"J({"label":"Agent","red":false,"secondary":false,"value":"claude · /src/site · User ann"},)J"
              R"J({"label":"Agent's description","red":false,"secondary":true,"value":"deploy the site"},)J"
              R"J({"label":"Risk","red":false,"secondary":false,"value":"Ordinary write (T1)"}],)J"
              R"J("scope_label":"Scope","scopes":[{"allow_label":"Allow","label":"This request","value":"per_use"},)J"
              R"J({"allow_label":"Allow","label":"Remember for 8 hours","value":"remember:8h"}],)J"
              R"J("selected":1,"summary":"Create a repo","title":"claude on laptop requests use of GitHub","title_red":false})J");
}

using Mutation = std::function<void(Json&)>;

// The rows each variant adds or changes (every row that is not one of the base rows), in
// both languages.
TEST_F(RemoteViews, ApprovalRowsByCase) {
    // One variant of the base request or context. The extra lists hold just the rows that differ
    // from the base view, in row_lines form, while the summaries are given in full because the
    // fallback texts also depend on the language.
    struct Case {
        const char* name;
        Mutation mutate;
        RemoteContext context;
        std::vector<std::string> zh_extra;
        std::vector<std::string> en_extra;
        std::string zh_summary;
        std::string en_summary;
    };
    // The skew limit is 60 seconds in either direction and includes 60 itself: 60 and -60 add no
    // row, 61 and -61 add a red one that keeps the sign.
    RemoteContext skew61 = context_at();
    skew61.clock_skew_s = 61;
    RemoteContext skew_m61 = context_at();
    skew_m61.clock_skew_s = -61;
    RemoteContext skew60 = context_at();
    skew60.clock_skew_s = 60;
    RemoteContext skew_m60 = context_at();
    skew_m60.clock_skew_s = -60;
    // An age of 90 seconds is shown as whole minutes rounded down, 90 / 60 = 1. A nonzero
    // backlog_count is what brings up the row; the count itself is not part of the text.
    RemoteContext backlog90 = context_at();
    backlog90.backlog_count = 1;
    backlog90.created_at = kViewsNow - 90;
    // A start 600 seconds ahead of now would give an age of -10 minutes; the view shows 0 instead.
    RemoteContext backlog_future = backlog90;
    backlog_future.created_at = kViewsNow + 600;
    // Subtracting the smallest 64-bit value from now overflows a signed integer, so the age has to
    // stop at the maximum: 9223372036854775807 / 60 = 153722867280912930 minutes, the number
    // expected below.
    RemoteContext backlog_far = backlog90;
    backlog_far.created_at = std::numeric_limits<std::int64_t>::min();
    // Without created_at there is no age to show, and the row switches to the wording that leaves
    // the minutes out.
    RemoteContext backlog_no_start = context_at();
    backlog_no_start.backlog_count = 3;
    RemoteContext unattended = context_at();
    unattended.unattended = true;
    // For variants that differ only in their context.
    const auto none = [](Json&) {};
    // Some variants change more than one field to stay valid: T2 drops remember:8h because that
    // tier refuses remembered scopes, and unlock must lose its credential and operation. An
    // unrecognized protection kind is displayed as "unknown", not echoed, and gets a red warning
    // row. A summary made only of whitespace, including the ideographic space U+3000, is replaced
    // by method, host, path and size, whereas "  go  " keeps its spaces.
    const std::vector<Case> cases = {
        {"skew 60", none, skew60, {}, {}, "Create a repo", "Create a repo"},
        {"skew -60", none, skew_m60, {}, {}, "Create a repo", "Create a repo"},
        {"skew 61", none, skew61, {"时钟偏差=发送方时钟偏差 61 秒 !"}, {"Clock offset=Sender clock offset: 61 seconds !"},
         "Create a repo", "Create a repo"},
        {"skew -61", none, skew_m61, {"时钟偏差=发送方时钟偏差 -61 秒 !"},
         {"Clock offset=Sender clock offset: -61 seconds !"}, "Create a repo", "Create a repo"},
        {"merged 2", [](Json& r) { r["merged_count"] = 2u; }, context_at(), {"合并请求=合并了 2 条请求"},
         {"Merged requests=2 requests merged"}, "Create a repo", "Create a repo"},
        {"backlog 90 s", none, backlog90, {"积压=积压请求，发起于 1 分钟前；其余待批见 corsanth approvals"},
         {"Backlog=Backlog request, started 1 minutes ago; see corsanth approvals for the remaining requests"},
         "Create a repo", "Create a repo"},
        {"backlog from the future", none, backlog_future, {"积压=积压请求，发起于 0 分钟前；其余待批见 corsanth approvals"},
         {"Backlog=Backlog request, started 0 minutes ago; see corsanth approvals for the remaining requests"},
         "Create a repo", "Create a repo"},
        {"backlog age saturates", none, backlog_far,
         {"积压=积压请求，发起于 153722867280912930 分钟前；其余待批见 corsanth approvals"},
         {"Backlog=Backlog request, started 153722867280912930 minutes ago; see corsanth approvals for the remaining "
          "requests"},
         "Create a repo", "Create a repo"},
        {"backlog without start", none, backlog_no_start, {"积压=积压请求；其余待批见 corsanth approvals"},
         {"Backlog=Backlog request; see corsanth approvals for remaining requests"}, "Create a repo", "Create a repo"},
        {"unattended", none, unattended, {"无人值守=无人值守（含敏感操作） !"},
         {"Unattended=Unattended (includes sensitive operations) !"}, "Create a repo", "Create a repo"},
        {"unknown protection",
         [](Json& r) { r["requester"]["protection"]["kind"] = "nitro_enclave"; }, context_at(),
         {"来自=laptop · Linux · unknown", "保护状态=unknown：无法识别设备保护状态 !"},
         {"Source=laptop · Linux · unknown", "Protection=unknown: device protection is not recognized !"},
         "Create a repo", "Create a repo"},
        {"software key",
         [](Json& r) { r["requester"]["protection"]["kind"] = "software_key"; }, context_at(),
         {"来自=laptop · Linux · software_key !", "保护状态=software_key：此设备使用软件密钥 !"},
         {"Source=laptop · Linux · software_key !", "Protection=software_key: this device uses software keys !"},
         "Create a repo", "Create a repo"},
        {"T2", [](Json& r) { r["tier"] = "T2"; r["scope_options"] = Json::array({"per_use"}); r["requested_scope"] = "per_use"; },
         context_at(), {"风险=敏感（T2）：此类操作不能预授权 !"},
         {"Risk=Sensitive (T2): this operation cannot be preauthorized !"}, "Create a repo", "Create a repo"},
        {"T0", [](Json& r) { r["tier"] = "T0"; }, context_at(), {"风险=只读（T0）"}, {"Risk=Read only (T0)"},
         "Create a repo", "Create a repo"},
        {"direct use without operation",
         [](Json& r) { r.erase("operation"); r["credential"]["proxy_only"] = false; }, context_at(),
         {"凭证=GitHub · token · 允许直接使用", "操作=直接使用或派生凭证"},
         {"Credential=GitHub · token · Direct use allowed", "Operation=Read or derive a credential"},
         "直接使用或派生凭证", "Read or derive a credential"},
        {"blank summary", [](Json& r) { r["operation"]["summary"] = " \t\xE3\x80\x80"; }, context_at(), {}, {},
         "POST api.github.com/repos/x · 12 B", "POST api.github.com/repos/x · 12 B"},
        {"summary kept with its spaces", [](Json& r) { r["operation"]["summary"] = "  go  "; }, context_at(), {}, {},
         "  go  ", "  go  "},
        {"unlock",
         [](Json& r) { r["kind"] = "unlock"; r.erase("credential"); r["operation"] = nullptr; }, context_at(),
         {"有效期=由执行端的解锁期限设置决定"}, {"Validity=Determined by the executor's unlock duration"},
         "开始使用凭证库", "Start using the credential vault"},
        {"admin without credential", [](Json& r) { r["kind"] = "admin"; r["credential"] = nullptr; }, context_at(),
         {}, {}, "Create a repo", "Create a repo"},
    };
    // The base rows are built the same way as the variants, so a wording change in a row that both
    // share doesn't disturb the differences. The pair is a temporary, but row_lines copies the
    // strings before it goes away.
    const std::vector<std::string> base_zh = row_lines(in_both([] {
                                                           return build_approval_view(base_request(), context_at());
                                                       }).first->rows);
    // Needs no language switch because in_both has just left English active.
    const std::vector<std::string> base_en = row_lines(build_approval_view(base_request(), context_at())->rows);
    for (const Case& c : cases) {
        // A fresh request per case, so one mutation can't leak into the next.
        Json request = base_request();
        c.mutate(request);
        // The lambda refers to the mutated request, and both languages are built from that same
        // object.
        const auto [zh, en] = in_both([&] { return build_approval_view(request, c.context); });
        ASSERT_TRUE(zh.ok()) << c.name << ": " << code_of(zh.error());
        ASSERT_TRUE(en.ok()) << c.name;
        // Rows are matched as whole strings, so a new value or a new flag makes a row count as
        // extra. With software_key the Source row returns with its red mark next to the added
        // Protection row. A row that merely disappears leaves no entry here.
        const auto extra = [](const std::vector<std::string>& rows, const std::vector<std::string>& base) {
            std::vector<std::string> out;
            for (const std::string& row : rows)
                if (std::find(base.begin(), base.end(), row) == base.end())
                    out.push_back(row);
            return out;
        };
        EXPECT_EQ(extra(row_lines(zh->rows), base_zh), c.zh_extra) << c.name;
        EXPECT_EQ(extra(row_lines(en->rows), base_en), c.en_extra) << c.name;
        EXPECT_EQ(zh->summary, c.zh_summary) << c.name;
        EXPECT_EQ(en->summary, c.en_summary) << c.name;
    }
}

// The title depends on the kind: unlock names the credential vault, and admin without a credential
// names the device settings. An unattended context puts its warning in front and turns the title
// red.
TEST_F(RemoteViews, Titles) {
    // An unlock request is accepted only without credential and operation, so both are removed
    // before building.
    Json unlock = base_request();
    unlock["kind"] = "unlock";
    unlock.erase("credential");
    unlock.erase("operation");
    RemoteContext unattended = context_at();
    unattended.unattended = true;
    const auto [zh, en] = in_both([&] { return build_approval_view(unlock, unattended); });
    ASSERT_TRUE(zh.ok() && en.ok());
    EXPECT_EQ(zh->title, "无人值守（含敏感操作） · laptop 上的 claude 请求使用凭证库");
    EXPECT_EQ(en->title, "Unattended (includes sensitive operations) · claude on laptop requests access to the credential vault");
    EXPECT_TRUE(en->title_red);

    // Admin may come without a credential but still needs its operation, which therefore stays.
    Json admin = base_request();
    admin["kind"] = "admin";
    admin.erase("credential");
    const auto [admin_zh, admin_en] = in_both([&] { return build_approval_view(admin, context_at()); });
    ASSERT_TRUE(admin_zh.ok() && admin_en.ok());
    EXPECT_EQ(admin_zh->title, "laptop 上的 claude 请求使用 设备设置");
    EXPECT_EQ(admin_en->title, "claude on laptop requests use of device settings");
}

// Three codes are told apart: expired, a bad scope choice, and everything else that is malformed.
// A refusal with the wrong code fails here too, not just a request that gets through.
TEST_F(RemoteViews, ApprovalRefusals) {
    struct Case {
        const char* name;
        Mutation mutate;
        const char* code;
    };
    const char* req = "invalid_remote_request";
    const char* scope = "invalid_remote_scope";
    // Cases that need a second change make it so that only one defect remains: "unlock with
    // credential" removes the operation, and "unlock with operation" removes the credential. The
    // duplicate, unknown and non-text option lists keep remember:8h, so the requested scope itself
    // stays available. Numbers are tried just past their range: 2^63 for exp, 4294967296 (2^32)
    // for pid and merged_count. A requested scope of the wrong type is a malformed request, while
    // a string absent from the options is a scope error.
    const std::vector<Case> cases = {
        {"exp one second early", [](Json& r) { r["exp"] = kViewsNow - 1; }, "remote_request_expired"},
        {"exp not an integer", [](Json& r) { r["exp"] = 1.5; }, req},
        {"exp beyond 64 bits", [](Json& r) { r["exp"] = std::uint64_t{9223372036854775808u}; }, req},
        {"unknown kind", [](Json& r) { r["kind"] = "read"; }, req},
        {"unknown tier", [](Json& r) { r["tier"] = "T3"; }, req},
        {"nonce missing", [](Json& r) { r.erase("nonce"); }, req},
        {"min_level", [](Json& r) { r["min_level"] = "weak"; }, req},
        {"requester missing", [](Json& r) { r.erase("requester"); }, req},
        {"label with RLO", [](Json& r) { r["requester"]["label"] = "lap\xE2\x80\xAEtop"; }, req},
        {"label with BEL", [](Json& r) { r["requester"]["label"] = "lap\x07top"; }, req},
        {"label of 8193 bytes", [](Json& r) { r["requester"]["label"] = std::string(8193, 'x'); }, req},
        {"device id a number", [](Json& r) { r["requester"]["device_id"] = 7; }, req},
        {"protection kind missing", [](Json& r) { r["requester"]["protection"] = Json::object(); }, req},
        {"pid beyond 32 bits", [](Json& r) { r["agent"]["pid"] = 4294967296u; }, req},
        {"pid negative", [](Json& r) { r["agent"]["pid"] = -1; }, req},
        {"use without credential", [](Json& r) { r.erase("credential"); }, req},
        {"proxy_only not boolean", [](Json& r) { r["credential"]["proxy_only"] = "yes"; }, req},
        {"unlock with credential", [](Json& r) { r["kind"] = "unlock"; r.erase("operation"); }, req},
        {"unlock with operation", [](Json& r) { r["kind"] = "unlock"; r.erase("credential"); }, req},
        {"admin without operation", [](Json& r) { r["kind"] = "admin"; r.erase("operation"); }, req},
        {"path with query", [](Json& r) { r["operation"]["path"] = "/a?b=1"; }, req},
        {"path with fragment", [](Json& r) { r["operation"]["path"] = "/a#b"; }, req},
        {"path with scheme", [](Json& r) { r["operation"]["path"] = "/x/https://evil"; }, req},
        {"negative body size", [](Json& r) { r["operation"]["body_bytes"] = -1; }, req},
        {"purpose missing", [](Json& r) { r.erase("purpose"); }, req},
        {"merged 0", [](Json& r) { r["merged_count"] = 0u; }, req},
        {"merged missing", [](Json& r) { r.erase("merged_count"); }, req},
        {"merged beyond 32 bits", [](Json& r) { r["merged_count"] = 4294967296u; }, req},
        {"T2 with remember", [](Json& r) { r["tier"] = "T2"; r["scope_options"] = Json::array({"per_use", "remember:1h"}); }, scope},
        {"duplicate option", [](Json& r) { r["scope_options"] = Json::array({"per_use", "remember:8h", "per_use"}); }, scope},
        {"unknown option", [](Json& r) { r["scope_options"] = Json::array({"remember:8h", "remember:2h"}); }, scope},
        {"option not text", [](Json& r) { r["scope_options"] = Json::array({"remember:8h", 1}); }, scope},
        {"empty options", [](Json& r) { r["scope_options"] = Json::array(); }, scope},
        {"requested missing from options", [](Json& r) { r["requested_scope"] = "per_session"; }, scope},
        {"requested a number", [](Json& r) { r["requested_scope"] = 1; }, req},
    };
    for (const Case& c : cases) {
        // Starting from a valid copy makes the mutation the reason for the refusal.
        Json request = base_request();
        c.mutate(request);
        const auto view = build_approval_view(request, context_at());
        ASSERT_FALSE(view.ok()) << c.name;
        EXPECT_EQ(code_of(view.error()), c.code) << c.name;
    }
    // An array has no fields to look up and must be refused before any are read.
    const auto not_object = build_approval_view(Json::array(), context_at());
    ASSERT_FALSE(not_object.ok());
    EXPECT_EQ(code_of(not_object.error()), "invalid_remote_request");
}

// Checks which choices are marked strong. T2, a min_level of strong, and the kinds admin and
// unlock make all of a request's choices strong; a standing scope is strong even when the request
// around it is quick.
TEST_F(RemoteViews, ScopeChoices) {
    struct Case {
        const char* name;
        Mutation mutate;
        // value:strong:allow label, in Chinese and English
        std::vector<std::string> zh;
        std::vector<std::string> en;
    };
    // Joins value, strength and button label, because the label has to follow the strength. The
    // record given to the dialog leaves the flag out, so there the label is what shows the
    // difference.
    const auto choices = [](const std::vector<ScopeChoice>& scopes) {
        std::vector<std::string> out;
        for (const ScopeChoice& s : scopes)
            out.push_back(s.value + ":" + (s.strong ? "strong" : "quick") + ":" + s.allow_label);
        return out;
    };
    // The "use T1 quick" case has both strengths in one view: per_use stays quick while
    // standing:credential is strong, so strength is decided for each choice, not once per request.
    // The admin and unlock cases leave min_level at quick to show that the kind alone raises it.
    const std::vector<Case> cases = {
        {"T2 per_use",
         [](Json& r) { r["tier"] = "T2"; r["scope_options"] = Json::array({"per_use"}); r["requested_scope"] = "per_use"; },
         {"per_use:strong:允许（Hello）"}, {"per_use:strong:Allow (Hello)"}},
        {"use T1 quick",
         [](Json& r) { r["scope_options"] = Json::array({"per_use", "standing:credential"}); r["requested_scope"] = "per_use"; },
         {"per_use:quick:允许", "standing:credential:strong:一直允许（Hello）"},
         {"per_use:quick:Allow", "standing:credential:strong:Always allow (Hello)"}},
        {"use T1 strong", [](Json& r) { r["min_level"] = "strong"; },
         {"per_use:strong:允许（Hello）", "remember:8h:strong:允许（Hello）"},
         {"per_use:strong:Allow (Hello)", "remember:8h:strong:Allow (Hello)"}},
        {"admin quick", [](Json& r) { r["kind"] = "admin"; },
         {"per_use:strong:允许（Hello）", "remember:8h:strong:允许（Hello）"},
         {"per_use:strong:Allow (Hello)", "remember:8h:strong:Allow (Hello)"}},
        {"unlock quick",
         [](Json& r) { r["kind"] = "unlock"; r.erase("credential"); r.erase("operation");
                       // Both the options and the requested scope are replaced, since a requested
                       // scope that isn't among the options is refused.
                       r["scope_options"] = Json::array({"per_session", "standing:device"}); r["requested_scope"] = "standing:device"; },
         {"per_session:strong:允许（Hello）", "standing:device:strong:一直允许（Hello）"},
         {"per_session:strong:Allow (Hello)", "standing:device:strong:Always allow (Hello)"}},
    };
    for (const Case& c : cases) {
        Json request = base_request();
        c.mutate(request);
        const auto [zh, en] = in_both([&] { return build_approval_view(request, context_at()); });
        ASSERT_TRUE(zh.ok() && en.ok()) << c.name;
        EXPECT_EQ(choices(zh->scopes), c.zh) << c.name;
        EXPECT_EQ(choices(en->scopes), c.en) << c.name;
    }
    // The function returns both texts as a pair, Chinese first, whatever language is active, so no
    // switch is needed here.
    const std::vector<std::tuple<const char*, const char*, const char*>> labels = {
        {"per_use", "这一次", "This request"},
        {"per_credential", "这个凭据本会话", "This credential for this session"},
        {"per_session", "本会话全部", "All credentials for this session"},
        {"remember:1h", "记住 1 小时", "Remember for 1 hour"},
        {"remember:8h", "记住 8 小时", "Remember for 8 hours"},
        {"remember:24h", "记住 24 小时", "Remember for 24 hours"},
        {"standing:credential", "这个凭证以后都允许", "Always allow this credential"},
        {"standing:device", "这台机器以后都允许", "Always allow this executor"},
    };
    for (const auto& [option, zh, en] : labels) {
        const auto label = scope_option_label(option);
        ASSERT_TRUE(label) << option;
        EXPECT_EQ(label->first, zh);
        EXPECT_EQ(label->second, en);
    }
    // Options match as whole, case-sensitive names. A bare "standing:" prefix or a capital letter
    // yields no label.
    EXPECT_FALSE(scope_option_label("standing:"));
    EXPECT_FALSE(scope_option_label("Per_use"));
}

// A valid peer whose key kind can be varied, as that is what decides whether the device row is
// red.
Json peer(const std::string& key_kind = "tpm2") {
    Json out = parsed(R"({"label":"phone","os":"Android","caps":["approve","execute"]})");
    out["key_kind"] = key_kind;
    return out;
}

TEST_F(RemoteViews, Pairing) {
    // The builder takes the peer by pointer, so the object needs a name and must outlive the
    // calls.
    const Json tpm = peer();
    const auto [zh, en] = in_both([&] { return build_pairing_view(&tpm, "012345"); });
    ASSERT_TRUE(zh.ok() && en.ok());
    EXPECT_EQ(zh->title, "确认与 phone 配对");
    EXPECT_EQ(en->title, "Confirm pairing with phone");
    EXPECT_EQ(en->summary, "012345");
    // Capabilities are joined with a comma and a space in the order they were sent, and are not
    // translated.
    EXPECT_EQ(row_lines(zh->rows), (std::vector<std::string>{"对方设备=phone · Android · tpm2", "能力=approve, execute",
                                                             "核对=确认两台设备显示的 6 位数完全相同"}));
    EXPECT_EQ(row_lines(en->rows),
              (std::vector<std::string>{"Peer device=phone · Android · tpm2", "Capabilities=approve, execute",
                                        "Compare=Confirm that both devices show exactly the same six digits"}));
    EXPECT_EQ(zh->allow_label, "确认配对（Hello）");
    EXPECT_EQ(en->allow_label, "Confirm pairing (Hello)");
    EXPECT_EQ(zh->deny_label, "取消");
    EXPECT_EQ(en->deny_label, "Cancel");
    EXPECT_EQ(compact(pairing_view_to_json(*en)),
              R"J({"allow_label":"Confirm pairing (Hello)","deny_label":"Cancel","kind":"pairing","rows":[)J"
              R"J({"label":"Peer device","red":false,"secondary":false,"value":"phone · Android · tpm2"},)J"
              R"J({"label":"Capabilities","red":false,"secondary":false,"value":"approve, execute"},)J"
              R"J({"label":"Compare","red":false,"secondary":false,"value":"Confirm that both devices show exactly the same six digits"}],)J"
              R"J("summary":"012345","title":"Confirm pairing with phone"})J");

    // Here the kind "software" turns the device row red and "software_key" does not. The approval
    // view differs: there software_key is the kind that marks the Source row red.
    const Json software = peer("software");
    EXPECT_TRUE(build_pairing_view(&software, "123456")->rows[0].red);
    const Json software_key = peer("software_key");
    EXPECT_FALSE(build_pairing_view(&software_key, "123456")->rows[0].red);
    // An empty capability list is valid and gives a row with an empty value; leaving the field out
    // is refused further down.
    Json no_caps = peer();
    no_caps["caps"] = Json::array();
    EXPECT_EQ(build_pairing_view(&no_caps, "123456")->rows[1].value, "");

    Json caps_missing = peer();
    caps_missing.erase("caps");
    Json cap_number = peer();
    cap_number["caps"] = Json::array({"approve", 3});
    Json cap_bidi = peer();
    cap_bidi["caps"] = Json::array({"a\xE2\x81\xA7"});
    Json label_bidi = peer();
    label_bidi["label"] = "ph\xE2\x80\xAEone";
    // The code must be exactly six ASCII digits. The two full-width digits take three bytes each,
    // six in total, so a check on byte length alone would accept them. A null peer is refused,
    // unlike a null context. Capability and label texts go through the same kind of
    // direction-character screen as the approval texts.
    const std::vector<std::pair<const Json*, std::string>> refused = {
        {&tpm, "12345"},       {&tpm, "1234567"},    {&tpm, "12345a"}, {&tpm, "\xEF\xBC\x91\xEF\xBC\x92"},
        {nullptr, "123456"},   {&caps_missing, "123456"}, {&cap_number, "123456"}, {&cap_bidi, "123456"},
        {&label_bidi, "123456"},
    };
    // The entries hold pointers to the JSON objects declared above, which stay alive until the
    // test ends.
    for (const auto& [who, code] : refused) {
        const auto view = build_pairing_view(who, code);
        ASSERT_FALSE(view.ok()) << code;
        EXPECT_EQ(code_of(view.error()), "invalid_remote_request") << code;
    }
}

TEST_F(RemoteViews, LabelConfirmations) {
    // The surrounding spaces are deliberate input: the label is kept exactly, both in the label
    // field and inside the summary, where it shows up as double spaces. A trimmed label would no
    // longer be the one the user is asked to type.
    const auto [zh, en] = in_both([] { return build_revoke_view(" laptop "); });
    ASSERT_TRUE(zh.ok() && en.ok());
    EXPECT_EQ(en->label, " laptop ");
    EXPECT_EQ(zh->title, "吊销设备");
    EXPECT_EQ(en->title, "Revoke device");
    EXPECT_EQ(zh->summary, "吊销后此设备将不能审批或执行远程请求。输入执行端标签  laptop  确认。");
    EXPECT_EQ(en->summary,
              "The revoked device can no longer approve or execute remote requests. Type the executor label  laptop  to confirm.");
    EXPECT_EQ(zh->allow_label, "确认吊销");
    EXPECT_EQ(en->allow_label, "Confirm revocation");
    EXPECT_EQ(zh->deny_label, "取消");
    EXPECT_EQ(en->deny_label, "Cancel");
    // The record carries the label on its own as well as within the summary, so it can be read
    // without picking the sentence apart. The title is red in this confirmation.
    EXPECT_EQ(compact(label_confirm_view_to_json(*en)),
              R"({"allow_label":"Confirm revocation","deny_label":"Cancel","kind":"confirmation","label":" laptop ",)"
              R"("summary":"The revoked device can no longer approve or execute remote requests. Type the executor label  laptop  to confirm.",)"
              R"("title":"Revoke device","title_red":true})");

    // The flag selects the wording: true says the authorization lasts until revoked and asks for
    // the label again, false says sensitive operations will be allowed automatically.
    const auto [standing_zh, standing_en] = in_both([] { return build_unattended_view("ci", true); });
    ASSERT_TRUE(standing_zh.ok() && standing_en.ok());
    EXPECT_EQ(standing_zh->title, "无人值守（含敏感操作）");
    EXPECT_EQ(standing_en->title, "Unattended (includes sensitive operations)");
    EXPECT_EQ(standing_zh->summary, "此授权直到吊销才到期。再次输入执行端标签 ci 确认。");
    EXPECT_EQ(standing_en->summary, "This authorization remains until revoked. Type the executor label ci again to confirm.");
    EXPECT_EQ(standing_zh->allow_label, "确认");
    EXPECT_EQ(standing_en->allow_label, "Confirm");
    const auto [once_zh, once_en] = in_both([] { return build_unattended_view("ci", false); });
    EXPECT_EQ(once_zh->summary, "敏感操作也将自动放行。输入执行端标签 ci 确认。");
    EXPECT_EQ(once_en->summary, "Sensitive operations will also be allowed automatically. Type the executor label ci to confirm.");

    // A label that is empty or only whitespace, including U+3000, can't serve as something to
    // type, so it is refused, as are control characters and texts over 8192 bytes. Both builders
    // must apply the same rules.
    for (const std::string& label : {std::string(""), std::string(" \t\n"), std::string("\xE3\x80\x80"),
                                    std::string("a\x07"), std::string(8193, 'a')}) {
        const auto revoke = build_revoke_view(label);
        // Prints the length because the label itself may be invisible or thousands of bytes long.
        ASSERT_FALSE(revoke.ok()) << label.size();
        EXPECT_EQ(code_of(revoke.error()), "invalid_remote_request");
        EXPECT_FALSE(build_unattended_view(label, false).ok());
    }
}

TEST_F(RemoteViews, GlobalGrant) {
    // This builder takes no input and returns the view itself instead of a result that can fail,
    // hence no ok() check before the fields are read.
    const auto [zh, en] = in_both([] { return build_global_grant_view(); });
    EXPECT_EQ(zh.title, "所有机器以后都允许");
    EXPECT_EQ(en.title, "Always allow every executor");
    EXPECT_EQ(zh.summary, "此授权包括账户内全部执行端，以及以后新配对的执行端。敏感操作仍需逐次审批。");
    EXPECT_EQ(en.summary,
              "This authorization includes every executor in the account, including executors paired in the future. "
              "Sensitive operations still require individual approval.");
    EXPECT_EQ(zh.allow_label, "继续（Hello）");
    EXPECT_EQ(en.allow_label, "Continue (Hello)");
    EXPECT_EQ(zh.deny_label, "取消");
    EXPECT_EQ(compact(global_grant_view_to_json(en)),
              R"J({"allow_label":"Continue (Hello)","deny_label":"Cancel","kind":"global_grant",)J"
              R"J("summary":"This authorization includes every executor in the account, including executors paired in the future. )J"
              R"J(Sensitive operations still require individual approval.","title":"Always allow every executor"})J");
}

}  // namespace
}  // namespace ct::agent
