/*
 * Tests the owner dialog from the JSON view to the JSON result, with a scripted backend in place
 * of a window. A test first writes its script of answers, then renders views in a child process,
 * which gives one line per view. The transcript afterwards shows what the form was handed and how
 * it was answered. The clock is passed in, so the limit of 120 seconds is tested without waiting.
 */
#include "ct-platform/owner_dialog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "scripted_dialogs.hpp"

namespace ct::platform {
namespace {
using ct::base::json::Json;

// A clock that has moved on by `late` once the dialog has been shown.
detail::Now clock_moving_by(std::chrono::seconds late) {
    const auto start = std::chrono::steady_clock::now();
    // The count is shared because a lambda's copied captures are const and because copies of the
    // clock must go on counting together. With late at 120 s the first call gives start and each
    // later one start + 120 s.
    auto calls = std::make_shared<int>(0);
    return [=] { return (*calls)++ == 0 ? start : start + late; };
}

class OwnerDialog : public ct::test::ScriptedDialogs {
  protected:
    // Renders each view in turn; one line per view: the result record or "error CODE".
    std::vector<std::string> render(const std::vector<std::string>& views, std::chrono::seconds late = {}) const {
        // The views are shown in a child, so the results come back as text, one line each.
        const std::string out = in_child([&] {
            std::string lines;
            for (const auto& text : views) {
                // A new backend for each view does not restart the script: the next view takes the
                // next line.
                const auto backend = detail::make_scripted_dialog_backend();
                // Each view also needs a new clock. A reused one would be past its first call,
                // give start + late every time and show no time passing.
                const auto result =
                    detail::show_owner_dialog(backend.get(), Json::parse(text), clock_moving_by(late));
                lines += result ? ct::base::json::to_std(ct::base::json::write_compact(
                                      owner_dialog_result_to_json(*result)))
                                : "error " + result.error().code.value_or("?");
                lines += "\n";
            }
            return lines;
        });
        // Splitting at line ends is sound because compact JSON escapes a line feed inside a
        // string.
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

const std::string kApproval = R"j({"kind":"approval","title":"Approve <b>x</b>","title_red":true,
  "summary":"Device \"laptop\" asks for api_key/github",
  "rows":[{"label":"Executor","value":"ci-runner","red":false,"secondary":false},
          {"label":"Secret","value":"api_key/github\u001b[2J","red":false,"secondary":true},
          {"label":"Expires","value":"10 min"},
          {"label":"Warning","value":"grants every executor","red":true}],
  "scopes":[{"value":"once","label":"Once","allow_label":"Allow once"},
            {"value":"session","label":"Session","allow_label":"Allow session"},
            {"value":"always","label":"Always"}],
  "selected":1,"scope_label":"Scope","allow_label":"Allow","deny_label":"Deny",
  "reason_placeholder":"Reason (optional)","extra":42})j";

TEST_F(OwnerDialog, ApprovalReachesTheFormAndAnswers) {
    // Six answers for seven views, so the last view finds none. Cancel, close and timeout all come
    // back as cancel with the preselected scope 1, while allow 2 reports the scope chosen in the
    // form.
    script("form allow 2 because\nform deny\nform cancel\nform close\nform timeout\nform fail\n");
    const auto results = render({kApproval, kApproval, kApproval, kApproval, kApproval, kApproval, kApproval});
    EXPECT_EQ(results, (std::vector<std::string>{
                           R"j({"decision":"allow","reason":"because","selected":2})j",
                           R"j({"decision":"deny","reason":"","selected":1})j",
                           R"j({"decision":"cancel","reason":"","selected":1})j",
                           R"j({"decision":"cancel","reason":"","selected":1})j",
                           R"j({"decision":"cancel","reason":"","selected":1})j",
                           "error remote_ui_unavailable",
                           "error remote_ui_unavailable",  // the script has run out
                       }));
    // All seven views are the same, so every transcript line starts with this text. Red rows move
    // out of the rows into the red list, behind the red title. The star marks the selected scope,
    // whose allow_label names the button; "Always" has none and falls back to the view's "Allow".
    // The control character is shown escaped.
    const std::string shown =
        "corsanth-test-dialog: form: Approve <b>x</b> | Device \"laptop\" asks for api_key/github | rows: "
        "Executor  ci-runner; Secret  api_key/github\\u001b[2J; Expires  10 min | red: Approve <b>x</b>; Warning  "
        "grants every executor | chooser: Scope: Once — Allow once; *Session — Allow session; Always — Allow | "
        "field: Reason (optional) | type:  | Allow session | Deny | limit 120s | ";
    std::istringstream lines(transcript());
    std::vector<std::string> answers;
    for (std::string line; std::getline(lines, line);) {
        // An assert, because substr throws when the line is shorter than the prefix.
        ASSERT_TRUE(line.starts_with(shown)) << line;
        answers.push_back(line.substr(shown.size()));
    }
    // Here the timeout can be told from a plain cancel by the word forced, which the result record
    // does not carry.
    EXPECT_EQ(answers, (std::vector<std::string>{"allow 2 [because]", "deny 1 []", "cancel 1 []", "cancel 1 []",
                                                 "cancel forced 1 []", "unavailable", "unavailable"}));
}

TEST_F(OwnerDialog, LimitOf120Seconds) {
    // Two lines serve four views: each render runs in a new child, which reads the script from its
    // start.
    script("form allow 0\nform allow 0\n");
    const std::string pairing = R"j({"kind":"pairing","title":"Pair","summary":"Code 123","allow_label":"Pair",
                                    "deny_label":"Reject"})j";
    // An answer that arrives when the limit has passed is the dialog closing itself.
    EXPECT_EQ(render({kApproval, pairing}, std::chrono::seconds(120)),
              (std::vector<std::string>{R"j({"decision":"cancel","reason":"","selected":0})j",
                                        R"j({"confirmed":false,"text":""})j"}));
    // One second less and the same answers count, so the limit itself is already too late. In the
    // late case above only the decision was replaced: selected is 0 from the form's answer, not
    // the 1 of the view.
    EXPECT_EQ(render({kApproval, pairing}, std::chrono::seconds(119)),
              (std::vector<std::string>{R"j({"decision":"allow","reason":"","selected":0})j",
                                        R"j({"confirmed":true,"text":""})j"}));
}

TEST_F(OwnerDialog, RefusedViewsShowNothing) {
    // An answer is ready, so a refusal cannot come from an empty script.
    script("form allow 0\n");
    // The first four lack a title, a summary or a deny_label, or have a number as title. The fifth
    // selects scope 3 of two and has no allow_label of its own to fall back on. The last has a
    // scope without a label and ends with a different error code from the others.
    const std::vector<std::string> views = {
        R"j({"kind":"pairing","summary":"s","allow_label":"A","deny_label":"D"})j",
        R"j({"kind":"pairing","title":"t","allow_label":"A","deny_label":"D"})j",
        R"j({"kind":"pairing","title":"t","summary":"s","allow_label":"A"})j",
        R"j({"kind":"pairing","title":7,"summary":"s","allow_label":"A","deny_label":"D"})j",
        R"j({"kind":"approval","title":"t","summary":"s","deny_label":"D","selected":3,
            "scopes":[{"label":"a","allow_label":"A"},{"label":"b","allow_label":"B"}]})j",
        R"j({"kind":"approval","title":"t","summary":"s","allow_label":"A","deny_label":"D",
            "scopes":[{"label":"a"},{"value":"b"}]})j",
    };
    EXPECT_EQ(render(views), (std::vector<std::string>{"error invalid_remote_request", "error invalid_remote_request",
                                                       "error invalid_remote_request", "error invalid_remote_request",
                                                       "error invalid_remote_request",
                                                       "error remote_ui_unavailable"}));
    // Even a form that fails leaves a transcript line, so an empty transcript shows that no view
    // got as far as the form.
    EXPECT_EQ(transcript(), "");
}

TEST_F(OwnerDialog, LabelConfirmationAndPairing) {
    // The blank at the end of the second line is part of the typed text. The label must match
    // exactly: "build box " and "Build Box" are not confirmed, though the result still returns
    // them as typed.
    script("form confirm build box\nform confirm build box \nform confirm Build Box\nform allow 0\nform deny\n");
    const std::string label = R"j({"kind":"confirmation","title":"Confirm","summary":"Type the label",
                                  "label":"build box","allow_label":"Confirm","deny_label":"Cancel"})j";
    const std::string pairing = R"j({"kind":"pairing","title":"Pair","summary":"Code 123","allow_label":"Pair",
                                    "deny_label":"Reject"})j";
    EXPECT_EQ(render({label, label, label, pairing, pairing}),
              (std::vector<std::string>{R"j({"confirmed":true,"text":"build box"})j",
                                        R"j({"confirmed":false,"text":"build box "})j",
                                        R"j({"confirmed":false,"text":"Build Box"})j", R"j({"confirmed":true,"text":""})j",
                                        R"j({"confirmed":false,"text":""})j"}));
    const std::string text = transcript();
    // The prompt of the field is not in the view; the dialog adds it for a confirmation.
    EXPECT_NE(text.find("form: Confirm | Type the label | rows:  | red:  | chooser: none | field: Type the executor "
                        "label shown above | type: build box | Confirm | Cancel | limit 120s | allow 0 [build box]\n"),
              std::string::npos)
        << text;
    // A pairing has neither chooser nor field, which is why its result text is empty even when
    // confirmed.
    EXPECT_NE(text.find("form: Pair | Code 123 | rows:  | red:  | chooser: none | field: none | type:  | Pair | "
                        "Reject | limit 120s | allow 0 []\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace ct::platform
