/*
 * Looks for literal secrets in what an agent's tool call or a user's prompt carries, and builds
 * the JSON answer that the particular agent expects. A check typically reads the tool name, lets
 * calls to the own server through, picks the text worth scanning and hands it to find_secrets;
 * findings then become an ask, deny or block answer, or advice added to a prompt. The Cursor
 * checks answer with an explicit allow when nothing is found, while the others return no answer at
 * all. The functions keep no state between calls, but many pass views into the event, which must
 * outlive them.
 */
#include "ct-hook/hook_checks.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::hook {

using ct::base::json::String;

namespace {

constexpr std::size_t kInputDepth = 128;  // as deep as the event input itself may nest

String str(std::string_view s) { return String(s.data(), s.size()); }
// The view points into `s` and is valid only while that string lives unchanged.
std::string_view view(const String& s) { return {s.data(), s.size()}; }

// Walks the value depth first and appends its strings, one to a line. Member names, numbers,
// booleans and nulls add nothing: {"a":"x","b":["y",3]} gives "x", LF, "y".
void collect_leaves(const EventValue& value, String& out, bool& first) {
    if (value.is_string()) {
        // `first` is shared by the whole recursion, so the LF falls between strings however deeply
        // they are nested. Testing `out` for emptiness would not do the same: ["","a"] must give
        // LF, "a".
        if (!first)
            out.push_back('\n');
        const std::string_view text = value.text();
        out.append(text.data(), text.size());
        first = false;
    } else if (value.is_array()) {
        for (const EventValue& element : value.elements())
            collect_leaves(element, out, first);
    } else if (value.is_object()) {
        for (const EventMember& member : value.members())  // in key order
            collect_leaves(member.value, out, first);
    }
}

const EventValue& null_value() {
    // Static, so that the helpers below can return a reference to it when a member is missing.
    static const EventValue null;
    return null;
}

const EventValue& member_or_null(const EventValue& object, std::string_view name) {
    const EventValue* found = object.find(name);
    return found ? *found : null_value();
}

// The first present of two members; null when neither is.
const EventValue& first_present_or_null(const EventValue& object, std::string_view a, std::string_view b) {
    const EventValue* found = first_present(object, a, b);
    return found ? *found : null_value();
}

// A string that holds one JSON value stands for that value; any other string stays text. The
// parsed value views the string's own text.
struct MaybeParsed {
    std::optional<EventDocument> parsed;
    // Points at the caller's value, which must outlive this object. value() falls back to it when
    // nothing was parsed.
    const EventValue* original;
    const EventValue& value() const { return parsed ? parsed->root() : *original; }
};

MaybeParsed parse_string_input(const EventValue& input) {
    MaybeParsed out{std::nullopt, &input};
    // Some tool inputs arrive as JSON packed in a string. "{\"command\":\"ls\"}" becomes an object
    // whose `command` can be looked up, while "ls -l" does not parse and is scanned as it stands.
    if (input.is_string())
        out.parsed = parse_event(input.text(), kInputDepth);
    return out;
}

// `include_generic` goes straight to find_secrets. The prompt check is the one caller that turns
// it on; the tool checks leave it off.
std::vector<DetectionFinding> scan(std::string_view text, bool include_generic = false) {
    return find_secrets(text, include_generic);
}

std::vector<DetectionFinding> scan(const String& text, bool include_generic = false) {
    return scan(view(text), include_generic);
}

Json deny_for_cursor(std::string_view subject, const std::vector<DetectionFinding>& findings) {
    // The agent and the user get the same text, so it is built once and stored under both keys.
    const String message = str(agent_deny_message(subject, findings, "Cursor"));
    Json answer = Json::object();
    answer["agent_message"] = message;
    answer["permission"] = "deny";
    answer["user_message"] = message;
    return answer;
}

Json cursor_answer(std::string_view subject, std::string_view text) {
    const auto findings = scan(text);
    return findings.empty() ? cursor_allow() : deny_for_cursor(subject, findings);
}

// `hookSpecificOutput` holding `inner`: the only member of the answer.
Json hook_specific(Json inner) {
    Json answer = Json::object();
    answer["hookSpecificOutput"] = std::move(inner);
    return answer;
}

// The flat answer shape shared by the Grok check, with the verdict "deny", and the Devin check,
// with "block".
Json decision(std::string_view verdict, const std::string& reason) {
    Json answer = Json::object();
    answer["decision"] = str(verdict);
    answer["reason"] = str(reason);
    return answer;
}

// The one member whose text an editing or shell tool writes, for the tools with one; empty for
// MultiEdit and every other tool.
std::string_view edit_tool_field(std::string_view tool_name) {
    if (tool_name == "Bash")
        return "command";
    if (tool_name == "Write")
        return "content";
    if (tool_name == "Edit")
        return "new_string";
    if (tool_name == "NotebookEdit")
        return "new_source";
    return {};
}

// The findings in what edit_tool_text gives: a text of one member is scanned where it stands,
// in the event's own wiping storage, not copied first.
std::vector<DetectionFinding> scan_edit_tool_text(std::string_view tool_name, const EventValue& tool_input) {
    if (const std::string_view field = edit_tool_field(tool_name); !field.empty())
        return scan(text_of(tool_input, field));  // empty when `tool_input` is no object
    // Reached by MultiEdit, whose texts must be joined first, and by tools without a known field,
    // for which the joined text is empty.
    return scan(edit_tool_text(tool_name, tool_input));
}

bool names_own_server(std::string_view tool_name, const EventValue& input) {
    // Either name is enough. The server name is the first one present among the keys that
    // server_name_of tries.
    return contains_corsanth_word(tool_name) || contains_corsanth_word(server_name_of(input));
}

}  // namespace

const EventValue* first_present(const EventValue& object, std::string_view a, std::string_view b) {
    // Presence decides, not content: if `a` is there with an empty or null value, `b` is not
    // looked at.
    if (const EventValue* found = object.find(a))
        return found;
    return object.find(b);
}

String string_leaves(const EventValue& value) {
    String out;
    bool first = true;
    collect_leaves(value, out, first);
    return out;
}

// Returns a view into the event, not a copy, so the result must not be kept longer than the event.
// A missing member reads as empty text.
std::string_view text_of(const EventValue& object, std::string_view name) {
    const EventValue* found = object.find(name);
    return found ? found->text() : std::string_view{};
}

std::string_view first_present_text(const EventValue& object, std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        // The first name that is present ends the search, even if its text is empty and a later
        // name would have some.
        if (const EventValue* found = object.find(name))
            return found->text();
    }
    return {};
}

std::string_view tool_name_of(const EventValue& input, bool camel_case_too) {
    // When both spellings are present, `tool_name` wins over `toolName`.
    return camel_case_too ? first_present_text(input, {"tool_name", "toolName"}) : text_of(input, "tool_name");
}

std::string_view server_name_of(const EventValue& input) {
    return first_present_text(input, {"mcp_server_name", "server_name", "serverName", "server"});
}

// Compares whole runs of ASCII letters and digits with the word, case included.
// "mcp__corsanth__list" matches, since underscores split it into "mcp", "corsanth" and "list";
// "corsanthx" and "Corsanth" do not.
bool contains_corsanth_word(std::string_view text) {
    constexpr std::string_view kWord = "corsanth";
    // Spelled out rather than left to std::isalnum, which depends on the locale and is undefined
    // for negative char values. Bytes of non-ASCII characters therefore count as separators.
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (!alnum(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && alnum(text[end]))
            ++end;
        if (text.substr(i, end - i) == kWord)
            return true;
        // Continues after the whole run, so the word is not found in the middle of a longer one.
        i = end;
    }
    return false;
}

// The phrase is placed inside the messages below, which is why it starts in lower case and has no
// final stop. Names are matched exactly, so "bash" would get the general phrase.
std::string_view tool_subject(std::string_view tool_name) {
    if (tool_name == "Bash" || tool_name == "Shell")
        return "this shell command";
    if (tool_name == "Edit" || tool_name == "Write" || tool_name == "MultiEdit" || tool_name == "apply_patch" ||
        tool_name == "NotebookEdit")
        return "this file";
    return "this tool call";
}

String edit_tool_text(std::string_view tool_name, const EventValue& tool_input) {
    if (!tool_input.is_object())
        return {};
    // A single-field tool is settled here, even when the field is missing and the text comes out
    // empty.
    if (const std::string_view field = edit_tool_field(tool_name); !field.empty())
        return str(text_of(tool_input, field));
    if (tool_name == "MultiEdit") {
        const EventValue* edits = tool_input.find("edits");
        if (!edits || !edits->is_array())
            return {};
        String out;
        bool first = true;
        for (const EventValue& edit : edits->elements()) {
            // The LF keeps the end of one edit from running into the start of the next and forming
            // text that neither contains. An edit without `new_string` still takes a line: "a",
            // none, "b" gives "a", LF, LF, "b".
            if (!first)
                out.push_back('\n');
            first = false;
            const std::string_view text = text_of(edit, "new_string");
            out.append(text.data(), text.size());
        }
        return out;
    }
    return {};
}

// Joins the findings as "label (preview), label (preview)". An empty list gives an empty string,
// which would leave a gap in the sentences built around it, so the checks return before building a
// message when nothing was found.
std::string finding_list(const std::vector<DetectionFinding>& findings) {
    std::string out;
    for (const auto& finding : findings) {
        if (!out.empty())
            out.append(", ");
        out.append(finding.label).append(" (").append(finding.preview).append(")");
    }
    return out;
}

// The common opening of agent_deny_message and ask_reason, which each append their own last
// sentence on how to go ahead.
std::string secret_sentence(std::string_view subject, const std::vector<DetectionFinding>& findings) {
    std::string out(subject);
    out.append(" contains a literal secret — ")
        .append(finding_list(findings))
        .append(". Keep secrets in Corsanth: call APIs with credential_http_request, run SDKs/scripts with "
                "credential_gateway (env file with a local base URL and a gateway token), and read env vars in "
                "code instead of hard-coding keys.");
    return out;
}

// `agent` only names whose environment takes the CORSANTH_HOOKS setting; the rest of the text is
// the same for Cursor, Codex and Grok.
std::string agent_deny_message(std::string_view subject, const std::vector<DetectionFinding>& findings,
                               std::string_view agent) {
    return secret_sentence(subject, findings)
        .append(" If you really want a literal secret here, set CORSANTH_HOOKS=off in ")
        .append(agent)
        .append("'s environment.");
}

std::string ask_reason(std::string_view subject, const std::vector<DetectionFinding>& findings) {
    return secret_sentence(subject, findings).append(" Approve only if you really want this.");
}

// Worded separately from secret_sentence because the reason opens with the block itself and also
// names credential_set.
std::string devin_block_reason(std::string_view subject, const std::vector<DetectionFinding>& findings) {
    std::string out = "Corsanth blocked ";
    out.append(subject)
        .append(": it contains a literal secret — ")
        .append(finding_list(findings))
        .append(". Keep secrets in Corsanth: store with credential_set, call APIs with credential_http_request, "
                "run SDKs/scripts with credential_gateway (env file with a local base URL and a gateway token), "
                "and read env vars in code instead of hard-coding keys. If the user really wants a literal "
                "secret here, they can set CORSANTH_HOOKS=off in Devin's environment.");
    return out;
}

std::string prompt_context(const std::vector<DetectionFinding>& findings) {
    std::string out = "Corsanth: the user's message contains what looks like a secret:";
    for (const auto& finding : findings) {
        out.append("\n- ").append(finding.label).append(" (").append(finding.preview).append(") → ");
        // The order of the branches matters. A store hint wins over a template id, and `id` is
        // dereferenced only in the last branch, after the middle one has ruled out an empty
        // optional. A finding with an id but no hint gets "template" and that id, plus a request
        // to confirm if it is ambiguous.
        if (finding.store_hint)
            out.append("store with ").append(*finding.store_hint);
        else if (!finding.id)
            out.append("no known template — ask the user which service it is for, then search credential_templates");
        else {
            out.append("template `").append(*finding.id).append("`");
            if (finding.ambiguous)
                out.append(" (confirm the service with the user if unclear)");
        }
    }
    // These steps are added once, after the list, however many findings there are.
    out.append(
        "\n\nUnless the user said not to store it, proactively save it in Corsanth now, before doing anything "
        "else with it:\n"
        "1. credential_list — if a credential for the same service already exists, ask the user whether to "
        "replace it (overwrite: true) or save under a new name.\n"
        "2. credential_set with the template, a short name (e.g. \"default\", or the project/account it "
        "belongs to), value = the exact secret from the message, and a purpose. For an AWS key pair use "
        "credential_setup_aws (access_key_id + secret_access_key). If the template needs several secret "
        "fields, omit value and let the user fill them in the dialog.\n"
        "3. From then on use it through credential_http_request or credential_gateway. Do not write it to "
        ".env or other files, shell commands, code, memory or notes, and do not repeat it in your reply.\n"
        "Tell the user in one line that it is stored in Corsanth. Mention once that next time they can ask "
        "for credential_set without pasting the key: they then type the secret in a private dialog, so it never "
        "passes through the chat.");
    return out;
}

HookAnswer check_tool_or_prompt(std::string_view event, const EventValue& input) {
    if (event == "tool") {
        const std::string_view tool_name = text_of(input, "tool_name");
        // This path has no own-server exemption: only Bash, Write, Edit, NotebookEdit and
        // MultiEdit yield text to scan, so a call to a server's tool contributes none.
        const auto findings = scan_edit_tool_text(tool_name, member_or_null(input, "tool_input"));
        if (findings.empty())
            return std::nullopt;
        Json inner = Json::object();
        inner["additionalContext"] = str(kAskContext);
        inner["hookEventName"] = "PreToolUse";
        // The user decides here, whereas the Codex check denies the call outright.
        inner["permissionDecision"] = "ask";
        inner["permissionDecisionReason"] = str(ask_reason(tool_subject(tool_name), findings));
        return hook_specific(std::move(inner));
    }
    if (event == "prompt") {
        // A prompt is not stopped. Its findings only add context that tells the agent how to store
        // the secret, and this scan also includes the generic patterns.
        const auto findings = scan(text_of(input, "prompt"), true);
        if (findings.empty())
            return std::nullopt;
        Json inner = Json::object();
        inner["additionalContext"] = str(prompt_context(findings));
        inner["hookEventName"] = "UserPromptSubmit";
        return hook_specific(std::move(inner));
    }
    return std::nullopt;
}

HookAnswer check_codex_tool(const EventValue& input) {
    const std::string_view tool_name = tool_name_of(input, true);
    // Tested before the input is parsed or scanned, because calls to the own server may carry a
    // secret on purpose.
    if (names_own_server(tool_name, input))
        return std::nullopt;
    // Kept in a named local because value() refers into it, and the texts taken from it below are
    // views.
    const MaybeParsed tool_input = parse_string_input(first_present_or_null(input, "tool_input", "toolInput"));
    // For these two tools only `command` is scanned; for other tools, each string in the input is.
    const auto findings = tool_name == "apply_patch" || tool_name == "Bash" ? scan(text_of(tool_input.value(), "command"))
                                                                           : scan(string_leaves(tool_input.value()));
    if (findings.empty())
        return std::nullopt;
    Json inner = Json::object();
    inner["hookEventName"] = "PreToolUse";
    inner["permissionDecision"] = "deny";
    inner["permissionDecisionReason"] = str(agent_deny_message(tool_subject(tool_name), findings, "Codex"));
    return hook_specific(std::move(inner));
}

HookAnswer check_grok_tool(const EventValue& input) {
    const std::string_view tool_name = tool_name_of(input, true);
    if (names_own_server(tool_name, input))
        return std::nullopt;
    // Strings are gathered for every tool alike, shell commands included. Input that arrives as a
    // string is scanned as plain text, without the parsing done for Codex.
    const auto findings = scan(string_leaves(first_present_or_null(input, "tool_input", "toolInput")));
    if (findings.empty())
        return std::nullopt;
    return decision("deny", agent_deny_message(tool_subject(tool_name), findings, "Grok"));
}

HookAnswer check_devin_tool(const EventValue& input) {
    const std::string_view tool_name = text_of(input, "tool_name");
    const EventValue& tool_input = member_or_null(input, "tool_input");
    // Each branch below fills this with what its tool would write, run or send. A branch that
    // leaves it empty gives the scan nothing to find.
    String text;
    if (contains_corsanth_word(tool_name)) {
        // the own server's tools carry secrets by design
    } else if (!tool_input.is_object()) {
        text = string_leaves(tool_input);
    } else if (tool_name == "exec") {
        text = str(text_of(tool_input, "command"));
        // The command and the environment values are scanned as one text, kept apart by an LF:
        // command "run" with env {"K":"v"} gives "run", LF, "v".
        text.push_back('\n');
        text.append(string_leaves(member_or_null(tool_input, "env")));
    } else if (tool_name == "edit") {
        // Only the new text counts, so an edit that removes a secret is not blocked for the text
        // it replaces.
        text = str(text_of(tool_input, "new_string"));
    } else if (tool_name == "write") {
        text = str(text_of(tool_input, "content"));
    } else if (tool_name == "notebook_edit") {
        text = str(text_of(tool_input, "new_source"));
    } else if (tool_name == "mcp_call_tool") {
        // This tool is a general caller, so the server's name stands inside the tool input and not
        // beside the tool name.
        if (!contains_corsanth_word(server_name_of(tool_input)))
            text = string_leaves(tool_input);
    } else if (tool_name == "write_to_process") {
        text = str(text_of(tool_input, "text_input"));
        text.push_back('\n');
        text.append(str(text_of(tool_input, "bytes_input")));
    } else {
        // Tools not named above are scanned in full. `apply_patch` also ends up here, though it
        // has its own subject below.
        text = string_leaves(tool_input);
    }
    const auto findings = scan(text);
    if (findings.empty())
        return std::nullopt;
    // Devin's lower-case tool names are not known to tool_subject, so the phrase is chosen here.
    std::string_view subject = "this tool call";
    if (tool_name == "exec" || tool_name == "write_to_process")
        subject = "this shell command";
    else if (tool_name == "edit" || tool_name == "write" || tool_name == "apply_patch" || tool_name == "notebook_edit")
        subject = "this file";
    return decision("block", devin_block_reason(subject, findings));
}

Json check_cursor_mcp(const EventValue& input) {
    // A server reached by URL is never the own one (it speaks only over standard input and
    // output), and whoever runs that server picks its URL: only names and commands exempt.
    for (const std::string_view name :
         {"tool_name", "mcp_server_name", "server_name", "serverName", "server", "command"}) {
        const EventValue* value = input.find(name);
        // Each of the six keys is tried, unlike in server_name_of, which stops at the first one
        // present. An unrelated `server_name` therefore does not hide a match in `command`.
        if (value && value->is_string() && contains_corsanth_word(value->text()))
            return cursor_allow();
    }
    const EventValue* raw = input.find("tool_input");
    String text;
    if (raw) {
        const MaybeParsed tool_input = parse_string_input(*raw);
        // string_leaves copies the strings out, so `text` stays valid after the parsed input ends
        // with this block. Without `tool_input` the text stays empty.
        text = string_leaves(tool_input.value());
    }
    return cursor_answer(tool_subject(text_of(input, "tool_name")), text);
}

Json check_cursor_tool(const EventValue& input) {
    const std::string_view tool_name = text_of(input, "tool_name");
    if (names_own_server(tool_name, input))
        return cursor_allow();
    const EventValue& tool_input = member_or_null(input, "tool_input");
    // The narrow scan needs both a known editing tool and an object as input. An Edit with an
    // object is judged by `new_string` alone, while an Edit with a bare string, or a tool such as
    // Shell, has its strings scanned in full.
    const bool editing = tool_name == "Edit" || tool_name == "Bash" || tool_name == "Write" ||
                         tool_name == "MultiEdit" || tool_name == "NotebookEdit";
    const auto findings = editing && tool_input.is_object() ? scan_edit_tool_text(tool_name, tool_input)
                                                            : scan(string_leaves(tool_input));
    return findings.empty() ? cursor_allow() : deny_for_cursor(tool_subject(tool_name), findings);
}

Json check_cursor_shell(const EventValue& input) {
    // A missing `command` reads as empty text and goes through the same scan.
    return cursor_answer("this shell command", text_of(input, "command"));
}

Json cursor_session_context() {
    Json answer = Json::object();
    // Carries context only, with no `permission` member, since there is no call to allow or deny.
    answer["additional_context"] = str(kCursorSessionContext);
    return answer;
}

// The shared answer for a Cursor call that is exempt or has no findings; it is spelled out instead
// of returning nothing, as the other agents' checks do.
Json cursor_allow() {
    Json answer = Json::object();
    answer["permission"] = "allow";
    return answer;
}

}  // namespace ct::hook
