// The remote dialog requests: the first answers on the loop's task with the banner state of
// one connection, and the dialog step with the owner's answers given by a stand-in for the
// dialogs (the dialogs themselves are tested over the scripted form).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-agent/agent_protocol.hpp"
#include "ct-agent/remote_requests.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::agent {
namespace {

using base::json::Json;
using ct::test::parsed;
using ct::test::compact;

// A fixed time lets the expected replies be written as literals: an eight-hour scope answered ten
// seconds later ends at 1800000000 + 10 + 28800 = 1800028810.
constexpr std::int64_t kNow = 1'800'000'000;

// A "remote_approval" for `approval_id`, expiring at `exp`, offering `options`.
Json approval(const std::string& approval_id, const char* mode = "banner", std::uint64_t backlog = 0,
              std::int64_t exp = kNow + 300, const std::vector<std::string>& options = {"per_use", "remember:8h"},
              const std::string& requested = "remember:8h") {
    // The fields that the cases vary are left out here and filled in below from the arguments.
    Json request = parsed(R"({"kind":"use","tier":"T1","digest":"d","nonce":"n","min_level":"quick","merged_count":1,
        "purpose":"p","requester":{"label":"laptop","device_id":"dev2","os":"Linux","protection":{"kind":"tpm2"}},
        "agent":{"runtime":"claude","cwd":"/src","user":"ann","pid":42},
        "credential":{"display":"GitHub","kind":"token","ref":"c1","proxy_only":true}})");
    request["approval_id"] = approval_id;
    request["exp"] = exp;
    // A null mode leaves the delivery object out altogether, which is a different refusal case
    // from a mode with an unknown name.
    if (mode)
        request["delivery"] = Json{{"mode", mode}};
    // Starting from an explicit array makes an empty option list come out as [] and not as null.
    request["scope_options"] = Json::array();
    for (const std::string& option : options)
        request["scope_options"].push_back(option);
    request["requested_scope"] = requested;
    // The clock travels in the request's context, next to the request itself. The id is 7 for all
    // of them, so the expected first answers carry 7 as well.
    return Json{{"op", "remote_approval"}, {"id", 7u}, {"context", Json{{"now", kNow}, {"backlog_count", backlog}}},
                {"request", std::move(request)}};
}

// "reply {…}", "dialog" or "local".
std::string first(BannerState& state, const Json& request, std::int64_t now = kNow) {
    // The three alternatives of the variant are told apart by type. What is neither an immediate
    // reply nor a dialog is an operation that the remote code leaves to the rest of the agent,
    // shown as "local".
    const RemoteCheck check = first_remote_answer(state, request, now);
    if (const auto* reply = std::get_if<ImmediateReply>(&check))
        return "reply " + compact(*reply->reply);
    return std::holds_alternative<ShowRemoteDialog>(check) ? "dialog" : "local";
}

TEST(RemoteDialogRequests, FirstAnswersAndBanners) {
    // One state runs through the whole test, as it would for one connection, so the order of the
    // checks matters and each count builds on the lines before it.
    BannerState state;
    const std::string deferred = R"(reply {"deferred":true,"id":7,"ok":true})";
    EXPECT_EQ(first(state, parsed(R"({"op":"remote_wake","id":3})")), R"(reply {"deferred":false,"id":3,"ok":true})");
    EXPECT_EQ(first(state, approval("s", "silent")), deferred);
    EXPECT_EQ(first(state, approval("m", nullptr)), R"(reply {"error":"invalid_remote_request","id":7,"ok":false})");
    EXPECT_EQ(first(state, approval("m", "toast")), R"(reply {"error":"invalid_remote_request","id":7,"ok":false})");
    // One second past exp is expired. The next case has exp equal to the current time and fails on
    // its scope instead, which shows that the last second still counts as valid.
    EXPECT_EQ(first(state, approval("old", "banner", 0, kNow - 1)),
              R"(reply {"error":"remote_request_expired","id":7,"ok":false})");
    EXPECT_EQ(first(state, approval("scope", "banner", 0, kNow, {"per_use", "remember:2h"}, "per_use")),
              R"(reply {"error":"invalid_remote_scope","id":7,"ok":false})");
    // A refused request leaves the state as it was.
    EXPECT_TRUE(state.banner_ids.empty());

    // With a backlog the approvals are queued ones, and these five use up the allowance of
    // banners: the sixth is deferred even though its id is new.
    for (const char* id : {"b1", "b2", "b3", "b4", "b5"})
        EXPECT_EQ(first(state, approval(id, "banner", 1)), "dialog") << id;
    EXPECT_EQ(first(state, approval("b6", "banner", 1)), deferred);
    // At this point the allowance is used up as well, so this repeat would be deferred either way.
    // The repeat of b6 after the wake is the check that isolates the rule on known ids.
    EXPECT_EQ(first(state, approval("b1", "banner", 1)), deferred);
    // Live banners always open.
    EXPECT_EQ(first(state, approval("live", "banner", 0)), "dialog");
    EXPECT_EQ(first(state, approval("live", "banner", 0)), "dialog");
    // The two live banners shared an id and came after the allowance was spent, yet both opened
    // and neither was counted.
    EXPECT_EQ(state.banners_shown, 5u);

    // A wake clears both the remembered ids and the count, so the b6 that was deferred before now
    // opens. Its repeat is deferred with just one banner counted, which can come only from its id
    // being known.
    EXPECT_EQ(first(state, parsed(R"({"op":"remote_wake","id":4})")), R"(reply {"deferred":false,"id":4,"ok":true})");
    EXPECT_EQ(first(state, approval("b6", "banner", 1)), "dialog");
    EXPECT_EQ(first(state, approval("b6", "banner", 1)), deferred);

    // The code "12345a" is not six digits, but the first answer does not look into it; the dialog
    // step rejects it later without showing anything. This step sorts by operation.
    EXPECT_EQ(first(state, parsed(R"({"op":"remote_pair","id":1,"sas":"12345a"})")), "dialog");
    EXPECT_EQ(first(state, parsed(R"({"op":"remote_confirm_label","id":1})")), "dialog");
    EXPECT_EQ(first(state, parsed(R"({"op":"remote_confirm_global","id":1})")), "dialog");
    EXPECT_EQ(first(state, parsed(R"({"op":"confirm","id":1})")), "local");
    EXPECT_EQ(first(state, parsed(R"({"op":"device_key","id":1})")), "local");
}

TEST(RemoteDialogRequests, CoalescingSeveralRequests) {
    BannerState state;
    // The helper returns the full message, while coalescing works on the bare requests inside, so
    // just that member is copied out.
    const Json a = approval("a", "banner", 1)["request"];
    const Json expired = approval("x", "banner", 1, kNow - 1)["request"];
    const Json silent = approval("s", "silent", 1)["request"];
    // The result gives positions in the list passed in for what to show, and approval ids for what
    // to set aside. Of the four entries, the first a is shown, the expired one and the repeated a
    // appear in neither list, and the silent one is set aside.
    const auto got = coalesce_banners(state, {&a, &expired, &a, &silent}, kNow);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->to_show, (std::vector<std::size_t>{0}));
    EXPECT_EQ(got->set_aside, (std::vector<std::string>{"s"}));
    EXPECT_EQ(state.banner_ids, (std::set<std::string>{"a"}));

    Json no_mode = approval("n", nullptr, 1)["request"];
    Json no_id = approval("i", "banner", 1)["request"];
    no_id.erase("approval_id");
    // A valid request goes first in each failing list, so its id would be recorded if the state
    // were updated entry by entry. The state still holds just a and a count of 1 afterwards: one
    // bad request undoes the whole call.
    const Json b = approval("b", "banner", 1)["request"];
    for (const Json* bad : {&no_mode, &no_id}) {
        const auto failed = coalesce_banners(state, {&b, bad}, kNow);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().code, "invalid_remote_request");
        EXPECT_EQ(state.banner_ids, (std::set<std::string>{"a"}));
        EXPECT_EQ(state.banners_shown, 1u);
    }
}

// Gives queued answers and keeps what it was shown.
class AnsweringDialogs final : public RemoteDialogs {
  public:
    // Each call takes the front entry without checking for one, so a test must queue an answer for
    // each approval or label dialog it lets open; front() on an empty deque is undefined.
    std::deque<base::Result<ApprovalOutcome>> approvals;
    std::deque<base::Result<std::optional<std::string>>> labels;
    // Pairing and global confirmation share this one answer, which is not used up by being given.
    bool confirm = true;
    std::vector<std::string> shown;

    base::Result<ApprovalOutcome> show_approval(const ApprovalView& view) override {
        shown.push_back("approval " + view.title);
        // The answer is moved out before pop_front destroys the element it came from.
        auto next = std::move(approvals.front());
        approvals.pop_front();
        return next;
    }
    base::Result<bool> show_pairing(const PairingView& view) override {
        shown.push_back("pairing " + view.summary);
        return confirm;
    }
    base::Result<std::optional<std::string>> show_label_confirmation(const LabelConfirmView& view) override {
        shown.push_back("label " + view.label);
        auto next = std::move(labels.front());
        labels.pop_front();
        return next;
    }
    base::Result<bool> show_global_confirmation(const GlobalGrantView& view) override {
        shown.push_back("global " + view.title);
        return confirm;
    }
};

ApprovalOutcome allow(const std::string& scope) {
    return ApprovalOutcome{ApprovalOutcome::Decision::allow, scope, std::nullopt};
}
ApprovalOutcome deny(std::optional<std::string> reason) {
    return ApprovalOutcome{ApprovalOutcome::Decision::deny, "", std::move(reason)};
}

TEST(RemoteDialogRequests, ApprovalDecisions) {
    i18n::set_language("en");
    // The value in answered_at is what the clock returns when it is asked, and it is separate from
    // the context time inside the request. That separation lets a case put the answer after the
    // expiry.
    struct Case {
        const char* name;
        Json request;
        base::Result<ApprovalOutcome> outcome;
        std::int64_t answered_at;
        std::string reply;
    };
    const std::string reason512(512, 'r');
    // The last character takes three bytes in UTF-8, so this is 512 characters in 514 bytes. It
    // must be accepted, which a limit counted in bytes would not do.
    const std::string reason_wide = std::string(511, 'r') + "\xE6\x8B\x92";  // 512 characters, more bytes
    // An allow is answered with its scope's end counted from the answer, and a scope that was not
    // offered gives no decision at all. A deny still has to name a scope: per_use when offered,
    // otherwise here the requested remember:1h and not the first option, per_session. A blank
    // reason is left out and "  no  " keeps its spaces, while 513 characters, a line feed or a C1
    // control turn the reply into an error.
    const std::vector<Case> cases = {
        {"allow remember:8h", approval("a1"), allow("remember:8h"), kNow + 10,
         R"({"id":9,"ok":true,"params":{"approval_id":"a1","decision":"allow","level":"quick",)"
         R"("scope":{"level":"credential","mode":"remember","until":1800028810},"scope_option":"remember:8h"}})"},
        {"allow a strong scope", approval("a1", "banner", 0, kNow + 300, {"per_use", "standing:credential"}, "per_use"),
         allow("standing:credential"), kNow,
         R"({"id":9,"ok":true,"params":{"approval_id":"a1","decision":"allow","level":"strong",)"
         R"("scope":{"level":"credential","mode":"standing","until":0},"scope_option":"standing:credential"}})"},
        {"allow a scope not offered", approval("a1"), allow("remember:24h"), kNow,
         R"({"error":"remote_ui_unavailable","id":9,"ok":false})"},
        {"deny picks per_use", approval("a1"), deny(std::nullopt), kNow,
         R"({"id":9,"ok":true,"params":{"approval_id":"a1","decision":"deny","level":"quick",)"
         R"("scope":{"level":"credential","mode":"per_use","until":0},"scope_option":"per_use"}})"},
        {"deny without per_use", approval("a1", "banner", 0, kNow + 300, {"per_session", "remember:1h"}, "remember:1h"),
         deny("  no  "), kNow,
         R"({"id":9,"ok":true,"params":{"approval_id":"a1","decision":"deny","level":"quick","reason":"  no  ",)"
         R"("scope":{"level":"credential","mode":"remember","until":1800003600},"scope_option":"remember:1h"}})"},
        {"deny with a blank reason", approval("a1"), deny(" \t\n"), kNow,
         R"({"id":9,"ok":true,"params":{"approval_id":"a1","decision":"deny","level":"quick",)"
         R"("scope":{"level":"credential","mode":"per_use","until":0},"scope_option":"per_use"}})"},
        {"deny with 512 characters", approval("a1"), deny(reason_wide), kNow,
         R"({"id":9,"ok":true,"params":{"approval_id":"a1","decision":"deny","level":"quick","reason":")" + reason_wide +
             R"(","scope":{"level":"credential","mode":"per_use","until":0},"scope_option":"per_use"}})"},
        {"deny with 513 characters", approval("a1"), deny(reason512 + "r"), kNow,
         R"({"error":"remote_ui_unavailable","id":9,"ok":false})"},
        {"deny with a line feed", approval("a1"), deny("one\ntwo"), kNow,
         R"({"error":"remote_ui_unavailable","id":9,"ok":false})"},
        {"deny with a C1 control", approval("a1"), deny("one\xC2\x9B"), kNow,
         R"({"error":"remote_ui_unavailable","id":9,"ok":false})"},
        {"cancel", approval("a1"), ApprovalOutcome{}, kNow, R"({"error":"remote_action_cancelled","id":9,"ok":false})"},
        {"expired while open", approval("a1", "banner", 0, kNow + 300), allow("per_use"), kNow + 301,
         R"({"error":"remote_request_expired","id":9,"ok":false})"},
        {"unreadable result", approval("a1"), base::Error::with_code("invalid_remote_response", "x"), kNow,
         R"({"error":"remote_ui_unavailable","id":9,"ok":false})"},
    };
    for (const Case& c : cases) {
        AnsweringDialogs dialogs;
        dialogs.approvals.push_back(c.outcome);
        // The clock gives answered_at from its first call on, and the case that expires while open
        // still shows its dialog. The check on arrival therefore goes by the context time in the
        // request, and the clock decides after the owner has answered.
        const auto body = handle_remote_dialog(c.request, dialogs, [&] { return c.answered_at; });
        // The id in the reply is the 9 passed here and not the 7 inside the request, so the body
        // built by the dialog step is independent of the id.
        EXPECT_EQ(compact(remote_dialog_reply(9, body)), c.reply) << c.name;
        // Exactly one approval was shown in each case, including those that end in an error: the
        // owner's answer is judged once and the dialog is not opened again.
        EXPECT_EQ(dialogs.shown, (std::vector<std::string>{"approval claude on laptop requests use of GitHub"})) << c.name;
    }
    // Expired on arrival at the dialog step: nothing is shown.
    AnsweringDialogs dialogs;
    // No answer is queued here, since the request must be turned down before the dialog is
    // reached.
    const auto late = handle_remote_dialog(approval("a1", "banner", 0, kNow - 1), dialogs, [] { return kNow; });
    EXPECT_EQ(compact(remote_dialog_reply(9, late)), R"({"error":"remote_request_expired","id":9,"ok":false})");
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST(RemoteDialogRequests, Confirmations) {
    i18n::set_language("en");
    // An empty shown string means that the request was refused before a dialog opened, which
    // separates an unusable request from an owner who said no.
    struct Case {
        const char* request;
        std::optional<std::string> typed;
        bool confirm;
        std::string reply;
        std::string shown;
    };
    // A typed label is compared character for character, so "laptop " and "Laptop" give confirmed
    // false with ok true; a blank or absent label in the request is an error instead. The pairing
    // code is text: "012345" keeps its leading zero on the way to the owner, while the number
    // 123456 and "12345a" are refused. A wake has no dialog, so it is an error in this step.
    const std::vector<Case> cases = {
        {R"({"op":"remote_confirm_label","id":2,"action":"revoke_device","label":"laptop"})", "laptop", true,
         R"({"confirmed":true,"id":2,"ok":true})", "label laptop"},
        {R"({"op":"remote_confirm_label","id":2,"action":"revoke_device","label":"laptop"})", "laptop ", true,
         R"({"confirmed":false,"id":2,"ok":true})", "label laptop"},
        {R"({"op":"remote_confirm_label","id":2,"label":"laptop","standing":true})", "Laptop", true,
         R"({"confirmed":false,"id":2,"ok":true})", "label laptop"},
        {R"({"op":"remote_confirm_label","id":2,"label":"laptop"})", std::nullopt, true,
         R"({"confirmed":false,"id":2,"ok":true})", "label laptop"},
        {R"({"op":"remote_confirm_label","id":2,"label":" "})", std::nullopt, true,
         R"({"error":"remote_ui_unavailable","id":2,"ok":false})", ""},
        {R"({"op":"remote_confirm_label","id":2})", std::nullopt, true,
         R"({"error":"remote_ui_unavailable","id":2,"ok":false})", ""},
        {R"({"op":"remote_pair","id":3,"sas":"012345","peer":{"label":"p","os":"o","key_kind":"tpm2","caps":[]}})",
         std::nullopt, true, R"({"confirmed":true,"id":3,"ok":true})", "pairing 012345"},
        {R"({"op":"remote_pair","id":3,"sas":"012345","peer":{"label":"p","os":"o","key_kind":"tpm2","caps":[]}})",
         std::nullopt, false, R"({"confirmed":false,"id":3,"ok":true})", "pairing 012345"},
        {R"({"op":"remote_pair","id":3,"sas":"12345a","peer":{"label":"p","os":"o","key_kind":"tpm2","caps":[]}})",
         std::nullopt, true, R"({"error":"remote_ui_unavailable","id":3,"ok":false})", ""},
        {R"({"op":"remote_pair","id":3,"sas":123456})", std::nullopt, true,
         R"({"error":"remote_ui_unavailable","id":3,"ok":false})", ""},
        {R"({"op":"remote_confirm_global","id":4})", std::nullopt, true, R"({"confirmed":true,"id":4,"ok":true})",
         "global Always allow every executor"},
        {R"({"op":"remote_wake","id":5})", std::nullopt, true, R"({"error":"remote_ui_unavailable","id":5,"ok":false})",
         ""},
    };
    for (const Case& c : cases) {
        AnsweringDialogs dialogs;
        // An empty optional goes into the queue as a successful result with nothing typed, not as
        // an error. The entry is queued for the other operations too, where it stays unused.
        dialogs.labels.push_back(c.typed);
        dialogs.confirm = c.confirm;
        const Json request = parsed(c.request);
        const auto body = handle_remote_dialog(request, dialogs);
        // Here the id is read from the request itself, so the expected replies carry the ids 2 to
        // 5 of their cases.
        EXPECT_EQ(compact(remote_dialog_reply(current_request_id(request), body)), c.reply) << c.request;
        EXPECT_EQ(dialogs.shown.empty() ? "" : dialogs.shown.front(), c.shown) << c.request;
    }
}

TEST(RemoteDialogRequests, DecisionScopes) {
    // With the time at 100 the ends are easy to follow: 100 + 3600 = 3700, 100 + 28800 = 28900 and
    // 100 + 86400 = 86500. The modes without an end all give 0. The level is "device" for
    // per_session and standing:device and "credential" for the others.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"per_use", R"({"level":"credential","mode":"per_use","until":0})"},
        {"per_credential", R"({"level":"credential","mode":"per_credential","until":0})"},
        {"per_session", R"({"level":"device","mode":"per_session","until":0})"},
        {"remember:1h", R"({"level":"credential","mode":"remember","until":3700})"},
        {"remember:8h", R"({"level":"credential","mode":"remember","until":28900})"},
        {"remember:24h", R"({"level":"credential","mode":"remember","until":86500})"},
        {"standing:credential", R"({"level":"credential","mode":"standing","until":0})"},
        {"standing:device", R"({"level":"device","mode":"standing","until":0})"},
    };
    for (const auto& [option, expected] : cases) {
        const auto scope = decision_scope_for_option(option, 100);
        ASSERT_TRUE(scope.ok()) << option;
        EXPECT_EQ(compact(*scope), expected);
    }
    // One hour on top of this value is the largest 64-bit number plus one. The sum has to be
    // refused before it is formed, since signed overflow is undefined and a wrapped end would lie
    // in the past.
    const auto overflow = decision_scope_for_option("remember:1h", std::numeric_limits<std::int64_t>::max() - 3599);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().code, "invalid_remote_scope");
    // A standing scope adds nothing to the time, so even the largest value is accepted.
    EXPECT_TRUE(decision_scope_for_option("standing:device", std::numeric_limits<std::int64_t>::max()).ok());
    // At time 0 nothing can overflow, so this failure comes from the option itself: two hours is
    // not one of the known durations, and the text after "remember:" is not parsed as a free
    // number.
    EXPECT_FALSE(decision_scope_for_option("remember:2h", 0).ok());
}

}  // namespace
}  // namespace ct::agent
