#include "ct-proxy/gateway_approval_replies.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/base64.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-proxy/gateway_forward.hpp"
#include "ct-records/approval_id.hpp"

namespace ct::proxy {

using base::Error;
using base::Result;
using base::json::Json;

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// An integer that a signed 64-bit number holds.
std::optional<std::int64_t> int64_member(const Json& object, std::string_view name) {
    const Json* value = base::json::find_member(object, name);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto unsigned_value = value->get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    return value->get<std::int64_t>();
}

std::optional<std::string_view> error_code_of(const Json& object) {
    if (auto code = base::json::text_member(object, "code"))
        return code;
    if (const Json* error = base::json::find_member(object, "error"))
        return base::json::text_member(*error, "code");
    return std::nullopt;
}

// An HTTP token: the characters a header name may hold.
bool is_header_name(std::string_view name) {
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// No CR, LF, NUL or other control character but tab: nothing that could split the reply.
bool is_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7F);
    });
}

std::string text_of(const Json& value) { return base::json::to_std(value.get_ref<const base::json::String&>()); }

}  // namespace

bool is_pending_status(const Json& result) {
    const auto status = base::json::text_member(result, "status");
    return status && (*status == "approval_pending" || *status == "still_pending");
}

std::chrono::seconds in_call_wait(std::chrono::seconds budget, std::optional<std::uint64_t> hint_s) {
    std::chrono::seconds allowance{55};
    if (hint_s)
        allowance = std::chrono::seconds(*hint_s > 60 ? static_cast<std::int64_t>(std::min<std::uint64_t>(*hint_s - 60, 1ull << 40)) : 0);
    return std::min(budget, allowance);
}

ApprovalAnswer normalize_approval_result(ApprovalAnswer answer, std::int64_t now_s) {
    if (answer) {
        Json& object = answer->get();
        if (base::json::text_member(object, "status") == "approval_expired" &&
            base::json::text_member(object, "reason") == "cancelled")
            object["status"] = "approval_cancelled";
        return answer;
    }
    auto parsed = base::json::parse(answer.error().message);
    if (!parsed)
        return answer;
    const Json& object = parsed->root();
    const auto code = error_code_of(object);
    if (!code)
        return answer;
    std::string status;
    if (*code == "local_approval_expired") {
        status = "approval_expired";
    } else if (*code == "local_approval_denied") {
        status = "approval_denied";
    } else if (*code == "local_approval_cancelled") {
        status = "approval_cancelled";
    } else if (*code == "local_approval_timeout") {
        const auto expires_at = int64_member(object, "expires_at");
        const auto id = base::json::text_member(object, "approval_id");
        if (!expires_at || !id || !ct::records::is_approval_id(*id))
            return answer;
        status = std::max<std::int64_t>(now_s, 0) < *expires_at ? "approval_pending" : "approval_expired";
    } else {
        return answer;
    }
    Json result = Json::object();
    result["status"] = status;
    for (const std::string_view member : {std::string_view("approval_id"), std::string_view("expires_at")})
        if (const Json* value = base::json::find_member(object, member))
            result[base::json::String(member.data(), member.size())] = *value;
    return base::json::JsonBox(std::move(result));
}

GatewayReply approval_error_reply(std::uint16_t status, std::string_view code, std::string_view message,
                                  std::optional<std::string_view> approval_id) {
    Json error = Json::object();
    if (approval_id && ct::records::is_approval_id(*approval_id))
        error["approval_id"] = std::string(*approval_id);
    error["message"] = std::string(message);
    error["type"] = std::string(code);
    Json body = Json::object();
    body["error"] = std::move(error);
    GatewayReply reply;
    reply.status = status;
    reply.headers = {{"content-type", std::string(kJsonType)}, {"x-should-retry", "false"}};
    reply.body = base::json::to_std(base::json::write_compact(body));
    return reply;
}

Result<GatewayReply> approval_pending_reply(std::string_view approval_id) {
    if (!ct::records::is_approval_id(approval_id))
        return Error::other("Invalid approval ID");
    Json error = Json::object();
    error["approval_id"] = std::string(approval_id);
    error["type"] = "corsanth_approval_pending";
    Json body = Json::object();
    body["error"] = std::move(error);
    GatewayReply reply;
    reply.status = 429;
    reply.headers = {{"content-type", std::string(kJsonType)},
                     {"retry-after", "30"},
                     {"x-corsanth-approval", "pending; id=" + std::string(approval_id)}};
    reply.body = base::json::to_std(base::json::write_compact(body));
    return reply;
}

ApprovalOutcome classify_approval_result(const Json& result) {
    const Json* status_value = base::json::find_member(result, "status");
    if (!status_value || !status_value->is_string())
        return std::string("Invalid helper approval result");
    const std::string status = text_of(*status_value);
    const auto id = base::json::text_member(result, "approval_id");
    if (status == "approval_pending" || status == "still_pending") {
        auto reply = approval_pending_reply(id.value_or(""));
        if (!reply)
            return reply.error().message;
        return std::move(*reply);
    }
    if (status == "ok") {
        const Json* stored = base::json::find_member(result, "result");
        if (!stored || stored->is_null())
            return ForwardApproved{};
        auto reply = replay_approved_response(*stored);
        if (!reply)
            return reply.error().message;
        return std::move(*reply);
    }
    struct Refusal {
        std::string_view status;
        std::uint16_t http;
        std::string_view code;
        std::string_view message;
    };
    static constexpr Refusal kRefusals[] = {
        {"no_approver", 503, "corsanth_no_approver", "No approval channel is available"},
        {"approval_denied", 403, "corsanth_approval_denied",
         "The user denied this request. Do not bypass approval or ask for a key."},
        {"approval_expired", 410, "corsanth_approval_expired", "The approval expired without a decision"},
        {"approval_cancelled", 409, "corsanth_approval_cancelled",
         "The local approval was cancelled. A new request requires a new approval."},
    };
    for (const Refusal& refusal : kRefusals)
        if (status == refusal.status)
            return approval_error_reply(refusal.http, refusal.code, refusal.message, id);
    return std::string("Invalid helper approval result");
}

Result<GatewayReply> replay_approved_response(const Json& answer) {
    const Json* status = base::json::find_member(answer, "status");
    const auto code = status ? int64_member(answer, "status") : std::nullopt;
    if (!code || *code < 100 || *code > 999)
        return Error::other("Invalid approved HTTP status");
    const Json* body = base::json::find_member(answer, "body");
    if (!body || !body->is_string())
        return Error::other("Invalid approved HTTP body");
    GatewayReply reply;
    reply.status = static_cast<std::uint16_t>(*code);
    if (base::json::text_member(answer, "body_encoding") == "base64") {
        const auto& text = body->get_ref<const base::json::String&>();
        auto bytes = base::base64_decode(std::string_view(text.data(), text.size()));
        if (!bytes)
            return Error::other("Invalid base64 in the approved HTTP body");
        reply.body.assign(bytes->begin(), bytes->end());
    } else {
        reply.body = text_of(*body);
    }
    if (const Json* headers = base::json::find_member(answer, "headers"); headers && headers->is_object()) {
        // Sorted maps: members come in ascending order of their names.
        for (const auto& [name_text, value] : headers->items()) {
            const std::string name = base::json::to_std(name_text);
            if (is_dropped_response_header(base::ascii_lower(name)) || !value.is_string())
                continue;
            std::string text = text_of(value);
            if (!is_header_name(name) || !is_header_value(text))
                return Error::other("Invalid approved HTTP header");
            reply.headers.emplace_back(name, std::move(text));
        }
    }
    return reply;
}

}  // namespace ct::proxy
