// The four remote dialogs over the scripted owner form (in a child, since a process reads
// the dialog script once), and the reading of result records that the form never writes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-agent/remote_dialogs.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/scripted_dialogs.hpp"
#include "support/json_text.hpp"

namespace ct::agent {
namespace {

using base::json::Json;
using ct::test::parsed;

// The order of scope_options matters to the callers: a form answer carries an index, so 0 means
// per_use and 1 means remember:8h, and any other index is out of range.
ApprovalView approval_view() {
    const Json request = parsed(R"({"kind":"use","tier":"T1","approval_id":"a1","digest":"d","nonce":"n","exp":10,
        "min_level":"quick","merged_count":1,"purpose":"p",
        "requester":{"label":"laptop","device_id":"dev2","os":"Linux","protection":{"kind":"tpm2"}},
        "agent":{"runtime":"claude","cwd":"/src","user":"ann","pid":42},
        "credential":{"display":"GitHub","kind":"token","ref":"c1","proxy_only":true},
        "scope_options":["per_use","remember:8h"],"requested_scope":"remember:8h"})");
    RemoteContext context;
    // This equals the request's exp, so the view is built in the very last second of its validity.
    context.now = 10;
    auto view = build_approval_view(request, context);
    EXPECT_TRUE(view.ok());
    // The view sits inside a Result, so returning it needs an explicit move; dereferencing yields
    // an lvalue and would otherwise copy.
    return std::move(*view);
}

// The brackets keep two cases apart that would otherwise read alike: "deny []" is a denial with an
// empty reason, "deny" one without a reason at all.
std::string describe(const base::Result<ApprovalOutcome>& outcome) {
    if (!outcome)
        return "error " + outcome.error().code.value_or("?");
    switch (outcome->decision) {
        case ApprovalOutcome::Decision::allow:
            return "allow " + outcome->scope;
        case ApprovalOutcome::Decision::deny:
            return outcome->reason ? "deny [" + *outcome->reason + "]" : "deny";
        // Cancel leaves the switch and shares the final return, which also gives the compiler a
        // value for the path after the switch.
        case ApprovalOutcome::Decision::cancel:
            break;
    }
    return "cancel";
}

std::string describe(const base::Result<bool>& confirmed) {
    return confirmed ? (*confirmed ? "yes" : "no") : "error " + confirmed.error().code.value_or("?");
}

// There are two layers to unwrap: the Result tells whether the answer could be read, the optional
// inside it whether the owner confirmed a text. An empty text prints as "typed []" and so differs
// from "nothing".
std::string describe(const base::Result<std::optional<std::string>>& typed) {
    if (!typed)
        return "error " + typed.error().code.value_or("?");
    return *typed ? "typed [" + **typed + "]" : "nothing";
}

class RemoteDialogsTest : public ct::test::ScriptedDialogs {
  protected:
    // Runs the dialogs in a child over the scripted form; one line per dialog.
    std::vector<std::string> run(const std::function<std::vector<std::string>(RemoteDialogs&)>& body) const {
        // The dialogs and the language setting live in the child, and just the joined text comes
        // back. The parent splits it at line feeds again, so a description containing one would
        // count as two entries and upset the comparison.
        const std::string out = in_child([&] {
            i18n::set_language("en");
            // The callback builds a new backend for each dialog, yet the answers continue down the
            // script from one dialog to the next, because the script's position belongs to the
            // process and not to the backend. The backend is owned by the callback's frame and
            // outlives the blocking call that borrows it.
            OwnerRemoteDialogs dialogs([](const Json& view) {
                const auto backend = platform::detail::make_scripted_dialog_backend();
                return platform::detail::show_owner_dialog(backend.get(), view,
                                                           [] { return std::chrono::steady_clock::now(); });
            });
            std::string lines;
            for (const std::string& line : body(dialogs))
                lines += line + "\n";
            return lines;
        });
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(RemoteDialogsTest, AnswersOverTheScriptedForm) {
    // The lines are consumed in the order of the calls below: eight for approvals, two for
    // pairings, four for label confirmations and two for the global one. Adding or removing a call
    // without its line shifts each later answer.
    script("form cancel\nform allow 0\nform allow 1\nform deny\nform deny too risky\nform allow 2\nform allow -1\n"
           "form fail\n"
           "form allow 0\nform deny\n"
           "form confirm laptop\nform confirm laptop \nform confirm Laptop\nform deny\n"
           "form allow 0\nform close\n");
    const auto lines = run([](RemoteDialogs& dialogs) {
        std::vector<std::string> out;
        const ApprovalView approval = approval_view();
        // The eight answers all meet the same view with two options. Indexes 2 and -1 lie on
        // either side of the valid range 0 to 1 and are both refused as invalid responses, while a
        // form that fails to open gives remote_ui_unavailable.
        for (int i = 0; i < 8; ++i)
            out.push_back(describe(dialogs.show_approval(approval)));
        const Json peer = parsed(R"({"label":"phone","os":"Android","key_kind":"tpm2","caps":[]})");
        const PairingView pairing = *build_pairing_view(&peer, "123456");
        out.push_back(describe(dialogs.show_pairing(pairing)));
        out.push_back(describe(dialogs.show_pairing(pairing)));
        // The label has to match exactly: "laptop" is returned as typed, while a trailing space, a
        // capital letter and a denial all end as "nothing". The owner's near miss is thus not an
        // error but a confirmation that did not happen.
        const LabelConfirmView revoke = *build_revoke_view("laptop");
        for (int i = 0; i < 4; ++i)
            out.push_back(describe(dialogs.show_label_confirmation(revoke)));
        // The second answer closes the window instead of pressing a button, and that counts as a
        // no.
        out.push_back(describe(dialogs.show_global_confirmation(build_global_grant_view())));
        out.push_back(describe(dialogs.show_global_confirmation(build_global_grant_view())));
        return out;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "cancel",
                         "allow per_use",
                         "allow remember:8h",
                         "deny []",
                         "deny [too risky]",
                         "error invalid_remote_response",
                         "error invalid_remote_response",
                         "error remote_ui_unavailable",
                         "yes",
                         "no",
                         "typed [laptop]",
                         "nothing",
                         "nothing",
                         "nothing",
                         "yes",
                         "no",
                     }));
    // The approval's rows reached the form in the process language.
    EXPECT_NE(transcript().find("Source  laptop · Linux · tpm2"), std::string::npos) << transcript();
}

// These records are passed straight to the readers, so no child or script is needed and the types
// can be wrong in ways the form would not produce.
TEST(RemoteDialogsReadBack, RecordsThatDoNotReadBack) {
    const ApprovalView approval = approval_view();
    // An allow must name its option by an integer: a missing index, the string "1" and even 1.0
    // are refused, so nothing is granted on a guess. A deny is treated the other way round: a
    // reason of the wrong type is dropped and the denial stands. For a cancel the index is not
    // looked at, so 99 does no harm.
    const std::vector<std::pair<const char*, const char*>> approvals = {
        {R"({"selected":0,"reason":""})", "error invalid_remote_response"},
        {R"({"decision":"maybe"})", "error invalid_remote_response"},
        {R"({"decision":7})", "error invalid_remote_response"},
        {R"({"decision":"allow","selected":"1"})", "error invalid_remote_response"},
        {R"({"decision":"allow","selected":1.0})", "error invalid_remote_response"},
        {R"({"decision":"allow"})", "error invalid_remote_response"},
        {R"({"decision":"allow","selected":1})", "allow remember:8h"},
        {R"({"decision":"deny","reason":5})", "deny"},
        {R"({"decision":"deny","reason":""})", "deny []"},
        {R"({"decision":"cancel","selected":99})", "cancel"},
    };
    for (const auto& [text, expected] : approvals)
        EXPECT_EQ(describe(approval_outcome_from_result(approval, parsed(text))), expected) << text;
    // Just a real boolean counts. A string such as "yes" or a missing field is an error and is not
    // read as either answer.
    const std::vector<std::pair<const char*, const char*>> confirmations = {
        {R"({"confirmed":"yes"})", "error invalid_remote_response"},
        {R"({})", "error invalid_remote_response"},
        {R"({"confirmed":true})", "yes"},
    };
    for (const auto& [text, expected] : confirmations)
        EXPECT_EQ(describe(confirmed_from_result(parsed(text))), expected) << text;
    // The text is examined after the confirmation: with false, a text of the wrong type is ignored
    // and the answer is "nothing", but with true the same text is an error. An empty text is
    // passed on as typed; comparing it with the label is not this reader's job.
    const std::vector<std::pair<const char*, const char*>> typed = {
        {R"({"confirmed":true})", "error invalid_remote_response"},
        {R"({"confirmed":true,"text":1})", "error invalid_remote_response"},
        {R"({"confirmed":false,"text":1})", "nothing"},
        {R"({"confirmed":true,"text":""})", "typed []"},
    };
    for (const auto& [text, expected] : typed)
        EXPECT_EQ(describe(typed_label_from_result(parsed(text))), expected) << text;
}

}  // namespace
}  // namespace ct::agent
