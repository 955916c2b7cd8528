/*
 * Shapes helper answers and failures into tool results, and brings credential names into one form
 * before they are compared or sent. A success becomes a label line followed by indented JSON; a
 * failure is first tried as an approval status and only then shown as an error. The two coroutines
 * ask the helper through the caller's context and hand its errors back unchanged, leaving the tool
 * body to render them. Nothing is kept between calls.
 */
#include "ct-mcp/tools/common.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/text_join.hpp"
#include "ct-base/unicode_case.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/tools/replies.hpp"

namespace ct::mcp {

ToolContext credential_tool_context(const ToolCall& call, const std::string& purpose,
                                    const std::optional<std::string>& type, const std::string& name) {
    // The type stays optional here because this context is also used for the lookup that finds a
    // missing type. call.handler is dereferenced unchecked, so it must be set.
    return ToolContext{call.handler->session, purpose, ct::ipc::CredentialHint{type, name}, call.context};
}

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

Json add_purpose_param(Json params, std::string_view purpose) {
    // Keyed access on an array or a scalar would throw, so such params are dropped in favour of an
    // empty object.
    if (!params.is_object())
        params = Json::object();
    params["purpose"] = ct::base::json::text(purpose);
    return params;
}

namespace {

// Two-space indentation; text that is not valid UTF-8 is written with U+FFFD, so writing
// never fails.
template <typename Value>
layer::ToolResult indented_result(std::string_view prefix, const Value& value) {
    const auto body = value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
    ct::base::json::String text = ct::base::json::text(prefix);
    // The 1 is the line feed; with the full size reserved, the appends below do not reallocate.
    text.reserve(prefix.size() + 1 + body.size());
    text += '\n';
    text.append(body.data(), body.size());
    return layer::text_result_taking(std::move(text), false);
}

}  // namespace

layer::ToolResult json_text_result(std::string_view prefix, const Json& value) { return indented_result(prefix, value); }

layer::ToolResult indented_text_result(std::string_view prefix, std::string_view text) {
    // Written once, into the string the result keeps: a list's text is megabytes.
    ct::base::json::String shown = ct::base::json::text(prefix);
    shown += '\n';
    append_indented(text, shown);
    return layer::text_result_taking(std::move(shown), false);
}

layer::ToolResult labelled_json_result(std::string_view label, const ct::base::json::OrderedJson& value) {
    return indented_result(label, value);
}

layer::ToolResult finish_tool_result(std::string_view error_text) {
    // Must come before the error text is built: a pending approval travels as an error, and with
    // "Error: " in front the agent would see a failure instead of a status to act on.
    if (auto rendered = approval_result_from_error(error_text))
        return layer::ToolResult{JsonBox(std::move(*rendered))};
    return layer::text_result(ct::i18n::pick_text("错误：", "Error: ") + std::string(error_text), true);
}

layer::ToolResult message_error_result(const std::string& message) { return layer::text_result(message, true); }

// For example, " GitHub " becomes "github".
std::string type_name_key(std::string_view name) { return ct::base::unicode_lower(ct::base::trim_white_space(name)); }

std::string credential_name(std::string_view name) { return type_name_key(name); }

CredentialRef credential_ref(std::string type, std::string_view name) {
    return CredentialRef{std::move(type), credential_name(name)};
}

Json credential_params(const CredentialRef& credential) { return credential_params(credential.type, credential.name); }

boost::asio::awaitable<Result<CredentialRef>> resolve_credential_type(const ToolContext& tool,
                                                                     const std::optional<std::string>& type,
                                                                     const std::string& name,
                                                                     const std::vector<std::string>& kinds) {
    // A given type is taken as it stands: the helper is not asked and kinds is not applied, so a
    // wrong type shows up only in the request that follows.
    if (type)
        co_return credential_ref(*type, name);
    const std::string op = "list";
    const Json params = Json::object();
    auto rows = co_await call_helper_decoded(tool, op, params, read_entries);
    if (!rows)
        co_return std::move(rows).error();
    const std::string key = credential_name(name);
    std::vector<std::string> types;
    for (const Entry& row : *rows) {
        // The row's name is compared as received; only the requested name is converted, which
        // relies on the helper listing names in stored form.
        if (row.name != key)
            continue;
        for (const std::string& kind : kinds) {
            if (row.kind == kind) {
                types.push_back(row.type);
                // Stops at the first match, so a kind repeated in kinds cannot count one row twice
                // and make it look ambiguous.
                break;
            }
        }
    }
    // Only rows of a wanted kind count. If "main" exists under types a and b but only a's row has
    // a wanted kind, a is chosen; if both have one, the error below lists "a, b".
    if (types.size() == 1)
        co_return CredentialRef{types.front(), key};
    if (types.empty()) {
        const std::string joined = ct::base::join_texts(kinds, "/");
        co_return Error::invalid(ct::i18n::pick_text("找不到名为 \"" + key + "\" 的 " + joined + " 凭证",
                                                     "No " + joined + " credential named \"" + key + "\" found"));
    }
    co_return Error::invalid(ct::i18n::pick_text(
        "有多个名为 \"" + key + "\" 的凭证（" + ct::base::join_texts(types, "、") + "），请指定 type",
        "Multiple credentials are named \"" + key + "\" (" + ct::base::join_texts(types, ", ") +
            "); please specify type"));
}

boost::asio::awaitable<Result<bool>> check_credential_exists(const ToolContext& tool, const std::string& type,
                                                             const std::string& name, bool overwrite) {
    const std::string op = "exists";
    const Json params = credential_params(type, name);
    auto exists = co_await call_helper_decoded(tool, op, params, decode_boolean);
    if (!exists)
        co_return std::move(exists).error();
    // The helper is asked even when overwrite is true, because the caller needs to know whether
    // something is being replaced: overwrite with no such credential gives false, not true.
    if (!*exists || overwrite)
        co_return *exists;
    const std::string target = type_name_key(type) + "/" + type_name_key(name);
    co_return Error::invalid(ct::i18n::pick_text(
        "凭证 \"" + target + "\" 已存在。如需替换，请设置 overwrite=true（会弹窗请用户确认）。",
        "Credential \"" + target +
            "\" already exists. To replace it, set overwrite=true (the user will be asked to confirm)."));
}

Json credential_params(const std::string& type, const std::string& name) {
    Json params = Json::object();
    params["type"] = ct::base::json::text(type);
    params["name"] = ct::base::json::text(name);
    return params;
}

}  // namespace ct::mcp
