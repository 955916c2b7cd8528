/*
 * Answers two questions about a request: whether a named front-end tool may finish it, and which
 * digest stands for it. The check finds the row for the exact tool and operation pair, then tests
 * each given option against that row's names and the value rules. The digest is taken over a copy
 * of the parameters, so the caller's object stays untouched. Neither function keeps state; the
 * table is constant.
 */
#include "ct-helper/continuation.hpp"

#include <array>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-base/utf.hpp"

namespace ct::helper {

using ct::base::json::Json;
using ct::base::json::String;

namespace {

struct Continuable {
    std::string_view tool;
    std::string_view op;
    std::initializer_list<std::string_view> options;
};

constexpr std::size_t kOptionTextLimit = 300;

const std::array<Continuable, 10>& continuable() {
    // Several tools share an operation (`accessToken` appears three times, `get` twice), so
    // neither column identifies a row alone. An empty list means the tool accepts no option at
    // all. The lists live as long as the table because they are initialized directly inside this
    // static aggregate; one assigned later from a temporary would dangle.
    static const std::array<Continuable, 10> table{{
        {"credential_get", "get", {}},
        {"credential_test", "httpTest", {}},
        {"credential_gateway", "gatewayOpen", {}},
        {"credential_totp_code", "totp", {}},
        {"credential_http_request", "httpRequest", {}},
        {"credential_aws_credentials", "aws", {}},
        {"credential_export_file", "get", {"field"}},
        {"credential_access_token", "accessToken", {"format", "username"}},
        {"credential_imap_test", "accessToken", {"host", "port", "username"}},
        {"credential_graph_mail_test", "accessToken", {"folder", "top"}},
    }};
    return table;
}

bool integer_in(const Json& value, std::uint64_t low, std::uint64_t high) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() >= low && value.get<std::uint64_t>() <= high;
    // Reached by values stored as signed. The sign is tested before the cast, since -1 would
    // otherwise turn into a huge unsigned number. A float such as 5.0 matches neither branch and
    // is refused.
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) >= low &&
               static_cast<std::uint64_t>(value.get<std::int64_t>()) <= high;
    return false;
}

// At most 300 bytes, nothing below U+0020, nothing from U+007F to U+009F.
bool plain_text(const Json& value) {
    if (!value.is_string())
        return false;
    const String& s = value.get_ref<const String&>();
    return s.size() <= kOptionTextLimit && !ct::base::has_control_character(std::string_view(s.data(), s.size()));
}

// Judges the value only, so the caller has to check the name against the row as well. A text such
// as "20" fails for `top`, because integer_in accepts no strings.
bool option_ok(std::string_view key, const Json& value) {
    if (key == "top")
        return integer_in(value, 1, 20);
    if (key == "port")
        return integer_in(value, 1, 65535);
    return plain_text(value);
}

}  // namespace

bool continuation_for_tool(const FrontendContinuation& continuation) {
    const Continuable* row = nullptr;
    for (const Continuable& entry : continuable())
        if (entry.tool == continuation.tool && entry.op == continuation.op)
            row = &entry;
    if (!row)
        return false;
    const Json& options = *continuation.options;
    if (options.is_null() || (options.is_object() && options.empty()))
        return true;
    if (!options.is_object())
        return false;
    // Listed options may be left out, but one bad entry refuses the whole set. For
    // credential_graph_mail_test, {"top":5} passes while {"port":5} fails, as `port` is not in
    // that row.
    for (const auto& [key, value] : options.items()) {
        const std::string_view name(key.data(), key.size());
        bool allowed = false;
        for (const std::string_view option : row->options)
            allowed = allowed || option == name;
        if (!allowed || !option_ok(name, value))
            return false;
    }
    return true;
}

std::string request_digest(std::string_view op, const Json& params) {
    // Null, an array or any other non-object gives the same digest as {}. Only a top-level
    // `purpose` is dropped next; one nested deeper still changes the digest.
    Json copy = params.is_object() ? params : Json::object();
    copy.erase("purpose");
    // Objects of this JSON type keep their members sorted by name at every depth.
    Json request = Json::object();
    request["op"] = String(op.data(), op.size());
    request["params"] = std::move(copy);
    const String textual = ct::base::json::write_compact(request);
    return ct::base::to_hex(ct::base::crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(textual.data()), textual.size())));
}

}  // namespace ct::helper
