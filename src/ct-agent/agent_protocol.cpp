/*
 * Pure rules over parsed JSON and durations, with no state between calls. The request readers turn
 * a missing or mistyped member into 0 or nothing, and only the frame-length rule returns an error.
 * The launch rule is built on the hello verdict, so both modes judge an answer in the same way.
 */
#include "ct-agent/agent_protocol.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"
#include "ct-platform/agent_device_key.hpp"

namespace ct::agent {

using base::Error;
using base::json::Json;
using base::json::String;

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds delay) {
    // Comparing with half the cap before doubling keeps the product from overflowing: 8 s gives 16
    // s, and 16 s, already past 15 s, gives 30 s.
    if (delay >= kBackoffCap / 2)
        return kBackoffCap;
    return delay * 2;
}

base::Result<std::optional<std::size_t>> key_input_length(const Json& header, const FrameTexts& texts) {
    const platform::FrameInput framed = platform::device_key_frame_input_len(header);
    if (!framed.valid)
        return Error::invalid(std::string(texts.invalid_key_input));
    if (framed.length == 0)
        return std::optional<std::size_t>{};
    return std::optional<std::size_t>(framed.length);
}

std::uint64_t current_request_id(const Json& request) {
    const Json* id = base::json::find_member(request, "id");
    return id == nullptr ? 0 : base::json::read_unsigned(*id).value_or(0);
}

std::optional<std::string> identity_device_id(const Json& request) {
    const auto text = base::json::text_member(request, "device_id");
    if (!text || text->empty() || text->size() > kDeviceIdLimit || base::has_control_character(*text))
        return std::nullopt;
    return std::string(*text);
}

Json identity_reply(std::uint64_t id, bool ok) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["ok"] = ok;
    return reply;
}

Json worker_unavailable_reply(std::uint64_t id) {
    Json reply = identity_reply(id, false);
    reply["error"] = String(kWorkerUnavailable);
    return reply;
}

bool is_ok_true(const Json& value) {
    const Json* ok = base::json::find_member(value, "ok");
    return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

HelloVerdict judge_hello_reply(const Json& reply) {
    // The reason is tested before `ok`, so a reply with this reason ends the agent even if its
    // `ok` is true. A reply without a `reason` text falls through to the `ok` test.
    if (base::json::text_member(reply, "reason") == kNotAllowedUser)
        return HelloVerdict::not_allowed_user;
    return is_ok_true(reply) ? HelloVerdict::accepted : HelloVerdict::refused;
}

std::optional<std::string> hello_device_id(const Json& reply) {
    const auto text = base::json::text_member(reply, "device_id");
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

bool launch_reply_is_final(const Json& reply) { return judge_hello_reply(reply) != HelloVerdict::refused; }

}  // namespace ct::agent
