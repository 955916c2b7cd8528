/*
 * Runs the approval, confirmation and secret-entry dialogs end to end: a real yad window opens on
 * a virtual X display, keys arrive through xdotool, and the outcome is compared as text. In each
 * scenario a callable that shows one dialog and returns a string is handed to Dialog. Then press
 * looks for the window by title and sends the keys, and answer gives the string back. The keys
 * have to go out before answer is asked for, since they are what ends the dialog.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "ct-i18n/language.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-platform/owner_dialog.hpp"
#include "xvfb.hpp"

namespace ct::platform {
namespace {
using ct::base::json::Json;

// The real yad through the dialog layer, keys pressed with xdotool.
class YadUnderXvfb : public ct::test::XvfbSuite {
  protected:
    std::vector<std::string> required() const override {
        return {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/yad"};
    }
};

std::string approve() {
    // The executor value holds markup characters, so the form has to open and work with them in a
    // row. The selected number is a zero-based index into scopes, so 0 preselects Once.
    const auto view = Json::parse(R"j({"kind":"approval","title":"Approve request","summary":"Device asks",
        "rows":[{"label":"Executor","value":"ci <b>runner</b>"}],
        "scopes":[{"value":"once","label":"Once","allow_label":"Allow once"},
                  {"value":"session","label":"Session","allow_label":"Allow session"}],
        "selected":0,"scope_label":"Scope","deny_label":"Deny","reason_placeholder":"Reason"})j");
    // An empty result turns into "error", which no case expects, so a failed dialog can't pass for
    // a cancelled one.
    const auto result = show_owner_dialog(view);
    return result ? ct::base::json::to_std(ct::base::json::write_compact(owner_dialog_result_to_json(*result)))
                  : "error";
}

TEST_F(YadUnderXvfb, ApprovalForm) {
    struct Case {
        const char* name;
        // Each inner list is one xdotool call: the command, its options, then keys or text.
        std::vector<std::vector<std::string>> keys;
        std::string result;
    } cases[] = {
        {"escape", {{"key", "Escape"}}, R"({"decision":"cancel","reason":"","selected":0})"},
        {"enter in the reason field",
         {{"key", "Tab"}, {"type", "--delay", "20", "not now"}, {"key", "Return"}},
         R"({"decision":"deny","reason":"not now","selected":0})"},
        {"allow with the second scope",
         {{"key", "--delay", "150", "space", "Down", "Return", "Tab", "Tab", "Tab", "Return"}},
         R"({"decision":"allow","reason":"","selected":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog(approve);
        ASSERT_TRUE(press("^Approve request$", c.keys));
        EXPECT_EQ(dialog.answer(), c.result);
    }
}

TEST_F(YadUnderXvfb, ConfirmationAndSecretEntry) {
    const auto confirm = [] {
        ct::i18n::set_language("en");
        return std::string(confirm_dialog(DialogPolicy::graphical_only, "Delete api_key/github?", "Delete") ? "yes"
                                                                                                             : "no");
    };
    {
        Dialog dialog(confirm);
        ASSERT_TRUE(press("^Corsanth$", {{"key", "Return"}}));  // untouched: Cancel is the default
        EXPECT_EQ(dialog.answer(), "no");
    }
    {
        Dialog dialog(confirm);
        // One Tab moves from Cancel to Delete.
        ASSERT_TRUE(press("^Corsanth$", {{"key", "--delay", "100", "Tab", "Return"}}));
        EXPECT_EQ(dialog.answer(), "yes");
    }
    Dialog dialog([] {
        auto secret = prompt_secret_dialog(DialogPolicy::graphical_only, "Recovery passphrase");
        return secret ? "secret:" + std::string(secret->view()) : std::string("none");
    });
    // The pattern has no anchors, so the title may hold more than these words.
    ASSERT_TRUE(press("Save Secret", {{"type", "--delay", "20", "hunter2"}, {"key", "Return"}}));
    EXPECT_EQ(dialog.answer(), "secret:hunter2");
}

}  // namespace
}  // namespace ct::platform
