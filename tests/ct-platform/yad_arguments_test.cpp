/*
 * Checks the argument lists built for yad from a confirmation, a secret prompt and a form, without
 * starting yad. Text from outside may appear only in --text, escaped as markup, while captions and
 * button labels are refused if they hold characters that yad would read as syntax. Most lists are
 * compared whole, so the order of the arguments counts as well. The approval() form is the shared
 * starting point, and tests change one field of it at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ct-platform/dialog_backend.hpp"
#include "ct-platform/os/yad.hpp"

namespace ct::platform {
namespace {
using detail::Confirmation;
using detail::FormView;
using detail::SecretPrompt;
using Args = std::vector<std::string>;

// The value of the one argument starting with `option=`; fails when there is not exactly one.
std::string value_of(const Args& argv, const std::string& option) {
    // Keeps the last match, but the count makes the test fail on a repeated or missing option, so
    // a second --text cannot go unnoticed.
    std::string found;
    int count = 0;
    for (const auto& a : argv)
        if (a.starts_with(option + "=")) {
            found = a.substr(option.size() + 1);
            ++count;
        }
    EXPECT_EQ(count, 1) << option;
    return found;
}

// Leaves out --text because that is the one place where outside text is expected; a match in
// another argument means that it leaked into a title, caption, button or value.
bool contains_anywhere_but_text(const Args& argv, std::string_view needle) {
    return std::any_of(argv.begin(), argv.end(),
                       [&](const std::string& a) { return !a.starts_with("--text=") && a.find(needle) != std::string::npos; });
}

// A row value written by another device; after the display sanitiser its ESC is "\u001b".
const std::string kHostile = "<b>x</b> & \\u001b";
const std::string kHostileMarkup = "&lt;b&gt;x&lt;/b&gt; &amp; \\\\u001b";

// A form that uses every part at once: rows, red lines, a chooser with its second choice selected,
// a free text field and a time limit.
FormView approval() {
    FormView v;
    v.title = "Approve <i>request</i>";
    v.summary = "Device \"laptop\" asks";
    v.rows = {"Executor  ci-runner", "Secret  " + kHostile, "Expires  10 min"};
    v.red_lines = {"Approve <i>request</i>", "Grave  deletes everything"};
    v.has_chooser = true;
    v.chooser_caption = "Scope";
    v.choices = {"Once — Allow once", "Session — Allow session", "Always — Allow always"};
    v.selected = 1;
    v.field_caption = "Reason (optional)";
    v.allow_label = "Allow session";
    v.deny_label = "Deny";
    v.limit = std::chrono::seconds(120);
    return v;
}

TEST(YadArguments, ConfirmationSecretAndPrePrompt) {
    // The number after the colon is the exit status yad gives for that button: 20 for the refusing
    // one, 10 for the accepting one. The refusing button comes first in the list.
    const Confirmation question{"Corsanth", "Delete " + kHostile + "?", "Delete", "Cancel", std::chrono::seconds(120)};
    const auto confirm = os::yad_confirmation_arguments(question);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(*confirm, (Args{"yad", "--title=Corsanth", "--text=Delete " + kHostileMarkup + "?",
                              "--button=Cancel:20", "--button=Delete:10"}));

    // The pre-prompt is the same question with the caller's time limit, kept by the layer.
    const Confirmation pre{"Corsanth", "Unlock the vault for \"ci\"", "Continue", "取消", std::chrono::seconds(30)};
    const auto prompt = os::yad_confirmation_arguments(pre);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(*prompt, (Args{"yad", "--title=Corsanth", "--text=Unlock the vault for &quot;ci&quot;",
                             "--button=取消:20", "--button=Continue:10"}));

    const SecretPrompt secret{"Corsanth · Save Secret / Recovery", "Passphrase for <vault>\n\nDo not", "OK", "Cancel"};
    // --always-print-result makes yad print the entry whichever button is pressed, so the exit
    // status, not the presence of output, has to tell the answers apart.
    const auto entry = os::yad_entry_arguments(secret);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (Args{"yad", "--entry", "--hide-text", "--title=Corsanth · Save Secret / Recovery",
                            "--text=Passphrase for &lt;vault&gt;\n\nDo not", "--always-print-result",
                            "--button=Cancel:20", "--button=OK:10"}));
    for (const auto* argv : {&*confirm, &*prompt, &*entry})
        EXPECT_FALSE(contains_anywhere_but_text(*argv, "--timeout"));
}

TEST(YadArguments, ApprovalForm) {
    const auto argv = os::yad_form_arguments(approval());
    ASSERT_TRUE(argv);
    EXPECT_EQ(argv->at(0), "yad");
    EXPECT_EQ(argv->at(1), "--form");
    EXPECT_EQ(value_of(*argv, "--title"), "Approve <i>request</i>");  // plain text
    // The order is summary in bold, then the rows, then the red lines, with a blank line between
    // the groups. The red lines share one span and each is escaped before it goes in, so the only
    // live tags are the ones added here.
    EXPECT_EQ(value_of(*argv, "--text"),
              "<b>Device &quot;laptop&quot; asks</b>\n\nExecutor  ci-runner\nSecret  " + kHostileMarkup +
                  "\nExpires  10 min\n\n<span foreground=\"#C00000\">Approve &lt;i&gt;request&lt;/i&gt;\n"
                  "Grave  deletes everything</span>");
    // A control character as separator, so that commas or bars typed into the reason cannot be
    // taken for the border between two fields.
    EXPECT_EQ(value_of(*argv, "--separator"), "\x1f");
    // Fields come before buttons, and the initial values come last, in the order of the fields. In
    // the chooser value "!" divides the choices and "^" marks the selected one, here index 1. The
    // empty last argument is the value of the reason field.
    const Args tail(argv->end() - 6, argv->end());
    EXPECT_EQ(tail, (Args{"--field=Scope:CB", "--field=Reason (optional)", "--button=Deny:20",
                          "--button=Allow session:10",
                          "Once — Allow once!^Session — Allow session!Always — Allow always", ""}));
    EXPECT_NE(std::find(argv->begin(), argv->end(), "--always-print-result"), argv->end());
    EXPECT_FALSE(contains_anywhere_but_text(*argv, "&lt;"));
    EXPECT_FALSE(contains_anywhere_but_text(*argv, "u001b"));
    EXPECT_FALSE(contains_anywhere_but_text(*argv, "--timeout"));
}

TEST(YadArguments, PairingAndLabelConfirmation) {
    FormView pairing;
    pairing.title = "Pair a device";
    pairing.summary = "Code 123-456";
    pairing.allow_label = "Pair";
    pairing.deny_label = "Reject";
    pairing.limit = std::chrono::seconds(120);
    // With no chooser and no field caption, there must be no --field and no trailing value at all.
    const auto pair = os::yad_form_arguments(pairing);
    ASSERT_TRUE(pair);
    EXPECT_EQ(*pair, (Args{"yad", "--form", "--title=Pair a device", "--text=<b>Code 123-456</b>",
                           "--always-print-result", "--separator=\x1f", "--button=Reject:20", "--button=Pair:10"}));

    FormView label = pairing;
    label.title = "Confirm the executor";
    label.summary = "Type the label";
    label.field_caption = "Type the executor label shown above";
    label.label_to_type = "build:box <one>";  // from another device: never a caption
    label.allow_label = "Confirm";
    const auto typed = os::yad_form_arguments(label);
    ASSERT_TRUE(typed);
    // The label to type is shown in bold below the summary, with its brackets escaped. Its colon
    // would be syntax in a field caption, so the caption stays a fixed sentence.
    EXPECT_EQ(value_of(*typed, "--text"), "<b>Type the label</b>\n\n<b>build:box &lt;one&gt;</b>");
    EXPECT_EQ(value_of(*typed, "--field"), "Type the executor label shown above");
    EXPECT_FALSE(contains_anywhere_but_text(*typed, "build:box"));
}

TEST(YadArguments, UnsafeFixedTextsFailClosed) {
    // These characters would split a "label:number" button, a "caption:type" field or a list of
    // choices, or are control characters. The last two values start with a dash and could pass for
    // options.
    for (const std::string bad : {"Al:low", "Al!low", "Al^low", "Al|low", "Al\tlow", "Al\x7flow", "Al\u0085low",
                                  "-Allow", "--button=x"}) {
        SCOPED_TRACE(bad);
        // The form is built afresh before each check, so exactly one text is bad and a refusal can
        // come from nothing else.
        auto view = approval();
        view.allow_label = bad;
        EXPECT_FALSE(os::yad_form_arguments(view));
        view = approval();
        view.deny_label = bad;
        EXPECT_FALSE(os::yad_form_arguments(view));
        view = approval();
        view.chooser_caption = bad;
        EXPECT_FALSE(os::yad_form_arguments(view));
        view = approval();
        view.field_caption = bad;
        EXPECT_FALSE(os::yad_form_arguments(view));
        view = approval();
        // The last choice is not the selected one; a bad text must be refused there too.
        view.choices[2] = bad;
        EXPECT_FALSE(os::yad_form_arguments(view));
        EXPECT_FALSE(os::yad_confirmation_arguments(Confirmation{"Corsanth", "x", bad, "Cancel", {}}));
        EXPECT_FALSE(os::yad_confirmation_arguments(Confirmation{"Corsanth", "x", "OK", bad, {}}));
        EXPECT_FALSE(os::yad_entry_arguments(SecretPrompt{"Corsanth", "x", bad, "Cancel"}));
    }
    // Separators are fine where yad reads them as text.
    auto view = approval();
    view.title = "a:b!c^d|e";
    view.summary = "a:b!c^d|e -x";
    EXPECT_TRUE(os::yad_form_arguments(view));

    // A --text the kernel would refuse fails closed.
    view = approval();
    // Linux limits a single argument to 128 KiB including its closing NUL, so a summary of that
    // size is already too long with "--text=" and the tags around it. One of 100 KiB leaves room.
    view.summary = std::string(128 * 1024, 'a');
    EXPECT_FALSE(os::yad_form_arguments(view));
    view.summary = std::string(100 * 1024, 'a');
    EXPECT_TRUE(os::yad_form_arguments(view));
    // The size must be measured after escaping: 40 KiB of "<" is well under the limit, but each
    // one grows to the four bytes of "&lt;".
    EXPECT_FALSE(os::yad_confirmation_arguments(
        Confirmation{"Corsanth", std::string(40 * 1024, '<'), "OK", "Cancel", {}}));  // 160 KiB once escaped
}

}  // namespace
}  // namespace ct::platform
