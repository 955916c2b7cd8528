// The local checks of the hook: each gathers the text an AI client is about to send or run
// from that client's own event form, looks for literal secrets in it, and answers in that
// client's hook format. None of them talks to the helper. Findings leave a check only as
// labels and masked previews. The checks read the event as views (event_input.hpp); only the
// text that is scanned is put together in wiping storage.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-hook/event_input.hpp"
#include "ct-hook/secret_detector.hpp"

namespace ct::hook {

using ct::base::json::Json;

// A check's answer; none when the client should go on without one.
using HookAnswer = std::optional<Json>;

// The string leaves of a value joined with LF: strings themselves, arrays in order, objects by
// their member values in byte order of the keys (keys excluded); other values add nothing.
ct::base::json::String string_leaves(const EventValue& value);

// Member `name` as text: its string value, else empty (also when `object` is no object).
std::string_view text_of(const EventValue& object, std::string_view name);

// Member `a`, else member `b`; none when neither is present.
const EventValue* first_present(const EventValue& object, std::string_view a, std::string_view b);

// The first present of `names`, as text: a first present member that is not a string gives
// the empty text, and the later names are not consulted.
std::string_view first_present_text(const EventValue& object, std::initializer_list<std::string_view> names);

// `tool_name`, or for clients that spell it so, the first present of `tool_name`, `toolName`.
std::string_view tool_name_of(const EventValue& input, bool camel_case_too);

// The first present of `mcp_server_name`, `server_name`, `serverName`, `server`, as text.
std::string_view server_name_of(const EventValue& input);

// Whether one of the pieces of `text`, split at every character that is not an ASCII letter
// or digit, is exactly "corsanth": how the own MCP server's tools and commands are named.
bool contains_corsanth_word(std::string_view text);

// "this shell command", "this file" or "this tool call", by the exact tool name.
std::string_view tool_subject(std::string_view tool_name);

// The text an editing or shell tool writes: Bash `command`, Write `content`, Edit
// `new_string`, NotebookEdit `new_source`, MultiEdit every `edits[].new_string`; empty for
// any other tool or an input that is not an object.
ct::base::json::String edit_tool_text(std::string_view tool_name, const EventValue& tool_input);

// "label (preview)" for each finding, joined with ", ".
std::string finding_list(const std::vector<DetectionFinding>& findings);

// The messages.
std::string secret_sentence(std::string_view subject, const std::vector<DetectionFinding>& findings);
std::string agent_deny_message(std::string_view subject, const std::vector<DetectionFinding>& findings,
                               std::string_view agent);
std::string ask_reason(std::string_view subject, const std::vector<DetectionFinding>& findings);
std::string devin_block_reason(std::string_view subject, const std::vector<DetectionFinding>& findings);
std::string prompt_context(const std::vector<DetectionFinding>& findings);

inline constexpr std::string_view kAskContext =
    "Corsanth flagged a secret in this tool call. If the user hasn't stored it yet, store it with "
    "credential_set (template + value), then use credential_http_request / credential_gateway or read "
    "it from env vars instead of hard-coding it. ";

inline constexpr std::string_view kCursorSessionContext =
    "Corsanth (MCP server `corsanth`) manages the user's credentials: secrets stay in the local vault "
    "and every use is Corsanth Hello-approved and audited. Store keys the user shares with `credential_set` "
    "(omit `value` to have the user type it into a private dialog; never ask them to paste a key). Use "
    "credentials via `credential_http_request` / `credential_gateway`, or `credential_export_file` when "
    "a program needs a file; `credential_get` only as a last resort. Never write secrets into files, "
    "shell commands, memory or notes. Commands: /corsanth-add, /corsanth-mode, /corsanth-status, "
    "/corsanth-lock, /corsanth-audit.";

// `tool` (editing and shell tools, asks) and `prompt` (guidance); no answer for other events.
HookAnswer check_tool_or_prompt(std::string_view event, const EventValue& input);
HookAnswer check_codex_tool(const EventValue& input);
HookAnswer check_grok_tool(const EventValue& input);
HookAnswer check_devin_tool(const EventValue& input);
// The Cursor checks always answer: deny or allow.
Json check_cursor_mcp(const EventValue& input);
Json check_cursor_tool(const EventValue& input);
Json check_cursor_shell(const EventValue& input);
Json cursor_session_context();
// {"permission":"allow"}: the Cursor answer when nothing is checked.
Json cursor_allow();

}  // namespace ct::hook
