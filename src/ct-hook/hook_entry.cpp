#include "ct-hook/hook_entry.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-hook/event_input.hpp"
#include "ct-base/utf.hpp"
#include "ct-hook/hook_checks.hpp"
#include "ct-hook/stop_hook.hpp"

namespace ct::hook {

namespace {

constexpr std::size_t kEventInputDepth = 128;  // 128 nested containers pass, one more is unreadable

bool is_cursor_check(std::string_view event) {
    return event == "cursor-mcp" || event == "cursor-tool" || event == "cursor-shell";
}

std::string compact(const Json& answer) { return ct::base::json::to_std(ct::base::json::write_compact(answer)); }

// The run when nothing is checked: Cursor's permission checks still want an answer.
HookRun nothing_checked(std::string_view event) {
    HookRun run;
    if (is_cursor_check(event))
        run.out = compact(cursor_allow());
    return run;
}

// The event's bytes and the document that views them.
struct EventInput {
    ct::base::SecretString bytes;
    EventDocument document;
};

// Held behind a pointer: the document views the bytes, which must not move.
std::unique_ptr<EventInput> read_event_input(const InputReader& read_input) {
    auto bytes = read_input();
    if (!bytes || !ct::base::is_valid_utf8(bytes->view()))
        return nullptr;
    auto input = std::make_unique<EventInput>();
    input->bytes = std::move(*bytes);
    // A repeated key keeps its later value, as the agents read it.
    auto document = parse_event(input->bytes.view(), kEventInputDepth);
    if (!document)
        return nullptr;
    input->document = std::move(*document);
    return input;
}

}  // namespace

bool hooks_switched_off(std::optional<std::string_view> value) {
    if (!value || !ct::base::is_valid_utf8(*value))
        return false;
    // For these four words full Unicode lower-casing and ASCII lower-casing agree: no other
    // character lower-cases to the letters they hold.
    const std::string lower = ct::base::ascii_lower(*value);
    return lower == "0" || lower == "no" || lower == "off" || lower == "false";
}

HookRun hook_entry(const std::vector<std::string_view>& args, std::optional<std::string_view> hooks_switch,
                   const InputReader& read_input, const HelperLinkSettings& link) {
    if (args.empty())
        return {};
    const std::string_view event = args.front();
    if (hooks_switched_off(hooks_switch))
        return nothing_checked(event);
    const auto read = read_event_input(read_input);
    if (!read)
        return nothing_checked(event);
    const EventValue& input = read->document.root();

    HookRun run;
    HookAnswer answer;
    if (is_stop_event(event))
        answer = stop_hook_decide(event, input, link);
    else if (event == "codex-tool")
        answer = check_codex_tool(input);
    else if (event == "grok-tool")
        answer = check_grok_tool(input);
    else if (event == "devin-tool")
        answer = check_devin_tool(input);
    else if (event == "cursor-mcp")
        answer = check_cursor_mcp(input);
    else if (event == "cursor-tool")
        answer = check_cursor_tool(input);
    else if (event == "cursor-shell")
        answer = check_cursor_shell(input);
    else if (event == "cursor-session")
        answer = cursor_session_context();
    else
        answer = check_tool_or_prompt(event, input);
    if (!answer)
        return run;

    run.out = compact(*answer);
    if (event == "codex-tool") {
        const Json& inner = (*answer)["hookSpecificOutput"];
        run.err = std::string(ct::base::json::text_member(inner, "permissionDecisionReason").value_or("")) + "\n";
    }
    if (event == "codex-tool" || event == "grok-tool")
        run.status = 2;
    return run;
}

}  // namespace ct::hook
