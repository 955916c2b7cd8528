// What yad is given for the remote dialogs: the agent's views go through the owner dialog
// renderer into a backend that only records yad's argument vector. Texts written by another
// device reach the markup of --text escaped, and the plain --title, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-agent/remote_views.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/dialog_backend.hpp"
#include "ct-platform/os/yad.hpp"
#include "ct-platform/owner_dialog.hpp"
#include "support/json_text.hpp"

namespace ct::agent {
namespace {

using base::json::Json;
using Args = std::vector<std::string>;
namespace detail = platform::detail;

// Records the form's argument vector and closes the form unanswered.
class YadRecorder final : public detail::DialogBackend {
  public:
    std::optional<Args> argv;

    std::optional<detail::FormAnswer> form(const detail::FormView& view) override {
        argv = platform::os::yad_form_arguments(view);
        if (!argv)
            return std::nullopt;
        return detail::FormAnswer{};
    }
    std::optional<base::SecretString> prompt_secret(const detail::SecretPrompt&) override { return std::nullopt; }
    bool confirm(const detail::Confirmation&) override { return false; }
    platform::PromptAnswer pre_prompt(const detail::Confirmation&) override { return platform::PromptAnswer::unavailable; }
    std::unique_ptr<detail::PinSession> pin(const detail::PinWindow&, std::chrono::steady_clock::time_point) override {
        return nullptr;
    }
};

// yad's arguments for a view record; fails the test when none were built.
Args yad_arguments_for(const Json& view) {
    YadRecorder recorder;
    const auto shown = detail::show_owner_dialog(&recorder, view, [] { return std::chrono::steady_clock::now(); });
    EXPECT_TRUE(shown.ok()) << (shown.ok() ? "" : shown.error().message);
    EXPECT_TRUE(recorder.argv);
    return recorder.argv.value_or(Args{});
}

// The value of the one argument `option=…`; empty (and a failure) unless there is exactly one.
std::string value_of(const Args& argv, const std::string& option) {
    const auto count = std::count_if(argv.begin(), argv.end(),
                                     [&](const std::string& a) { return a.starts_with(option + "="); });
    EXPECT_EQ(count, 1) << option;
    const auto found = std::find_if(argv.begin(), argv.end(),
                                    [&](const std::string& a) { return a.starts_with(option + "="); });
    return found == argv.end() ? std::string() : found->substr(option.size() + 1);
}

// The arguments that are neither --text nor --title holding `needle`.
Args elsewhere(const Args& argv, const std::string& needle) {
    Args out;
    for (const std::string& a : argv)
        if (!a.starts_with("--text=") && !a.starts_with("--title=") && a.find(needle) != std::string::npos)
            out.push_back(a);
    return out;
}

class YadArguments : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
};

TEST_F(YadArguments, RemoteApprovalShowsForeignTextsOnlyEscapedInTheText) {
    const Json request = ct::test::parsed(R"({"kind":"use","tier":"T1","approval_id":"a1","digest":"d","nonce":"n",
        "exp":1800000000,"min_level":"quick","merged_count":1,"purpose":"build & ship",
        "requester":{"label":"<b>x</b>","device_id":"dev2","os":"Linux","protection":{"kind":"tpm2"}},
        "agent":{"runtime":"claude","cwd":"/src/site","user":"ann","pid":42},
        "credential":{"display":"GitHub","kind":"token","ref":"c1","proxy_only":true},
        "operation":{"method":"POST","host":"api.github.com","path":"/repos/x","body_bytes":12,"summary":"Create a repo"},
        "scope_options":["per_use","remember:8h"],"requested_scope":"remember:8h"})");
    RemoteContext context;
    context.now = 1'800'000'000;
    const auto view = build_approval_view(request, context);
    ASSERT_TRUE(view.ok()) << view.error().message;
    const Args argv = yad_arguments_for(approval_view_to_json(*view));
    ASSERT_FALSE(argv.empty());

    const std::string text = value_of(argv, "--text");
    EXPECT_NE(text.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << text;
    EXPECT_NE(text.find("build &amp; ship"), std::string::npos) << text;
    EXPECT_EQ(text.find("<b>x</b>"), std::string::npos) << text;
    // The title is plain text to yad: the label stands there as written, never as markup.
    EXPECT_EQ(value_of(argv, "--title"), "claude on <b>x</b> requests use of GitHub");
    for (const std::string needle : {"x</b>", "&lt;", "&", "build"})
        EXPECT_EQ(elsewhere(argv, needle), Args{}) << needle;
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--field=Scope:CB"), argv.end());
}

TEST_F(YadArguments, RevokeLabelOnlyInTheText) {
    const std::string label = "<i>old</i> & laptop";
    const auto view = build_revoke_view(label);
    ASSERT_TRUE(view.ok()) << view.error().message;
    const Args argv = yad_arguments_for(label_confirm_view_to_json(*view));
    ASSERT_FALSE(argv.empty());
    EXPECT_NE(value_of(argv, "--text").find("&lt;i&gt;old&lt;/i&gt; &amp; laptop"), std::string::npos);
    EXPECT_EQ(value_of(argv, "--title"), "Revoke device");
    for (const std::string needle : {"old", "laptop", "&"})
        EXPECT_EQ(elsewhere(argv, needle), Args{}) << needle;
}

}  // namespace
}  // namespace ct::agent
