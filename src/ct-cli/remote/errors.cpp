/*
 * Builds the remote commands' error values and turns them into printed text. The builders put a
 * code, a message in the chosen language and an empty device list into a CliError;
 * print_remote_error later writes it as terminal text or JSON. Codes are kept as received, so
 * cleaning happens where text is composed for people: in the fallback message and in the terminal
 * form.
 */
#include "ct-cli/remote/errors.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {

using base::json::Json;
using i18n::pick_text;

namespace {

// Works on decoded code points, not bytes: the second byte of "À" (C3 80) lies between 0x80 and
// 0x9F, yet the character is no control and must be kept. Line feed and tab do count as controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool code_is_one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
    for (std::string_view c : codes)
        if (c == code)
            return true;
    return false;
}

Json text_value(std::string_view text) { return Json(base::json::String(text.data(), text.size())); }

}  // namespace

std::string sanitize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const base::Utf8Char c = base::decode_utf8_char(text, pos);
        base::append_utf8(out, is_control(c.code_point) ? U'?' : c.code_point);
        // Advances by the bytes the decoder consumed, not by the length written, which differs
        // when "?" replaces a two-byte control such as U+0085.
        pos += c.length;
    }
    return out;
}

// Groups related codes under one message, so "expired" and "pair_timeout" read alike to the owner
// while CliError still carries the exact code for scripts. A new code needs an entry here only if
// the fallback, which merely names it, is not helpful enough.
std::string error_message_for_code(std::string_view code) {
    if (code_is_one_of(code, {"expired", "timeout", "pair_timeout", "directive_result_timeout"}))
        return pick_text("操作超时或已过期；请重试，配对请重新运行 pair --new",
                         "The operation timed out or expired; retry, or run pair --new for pairing");
    if (code_is_one_of(code, {"relay_busy", "relay_unavailable"}))
        return pick_text("relay 传输暂时不可用；请稍后重试并检查 relay-client 服务",
                         "Relay transport is temporarily unavailable; retry and check the relay-client service");
    if (code_is_one_of(code, {"relay_offline", "relay_unreachable", "ipc_unavailable", "remote_unavailable"}))
        return pick_text("relay 或 helper 不可达；请检查服务与 relay 地址",
                         "The relay or helper is unreachable; check the service and relay URL");
    if (code_is_one_of(code, {"user_cancelled", "strong_cancelled", "authentication_cancelled",
                      "secondary_confirmation_required"}))
        return pick_text("用户取消认证或缺少二次确认；未发出授权",
                         "Authentication was cancelled or secondary confirmation is missing; no authorization was "
                         "issued");
    if (code == "unknown_token")
        return pick_text("配对 token 未知或已使用；请重新运行 pair --new",
                         "The pairing token is unknown or used; run pair --new again");
    if (code == "pair_sas_mismatch")
        return pick_text("两端安全码不一致；配对已拒绝，请重新运行 pair --new",
                         "Safety codes do not match; pairing was rejected, run pair --new again");
    // The code may come from outside and is about to become part of a message, so it is cleaned
    // first; error_for_code still stores it unchanged.
    const std::string shown = sanitize_text(code);
    return pick_text("执行端或 helper 拒绝了操作（" + shown + "）",
                     "The executor or helper rejected the operation (" + shown + ")");
}

CliError error_for_code(std::string_view code) {
    return CliError{std::string(code), error_message_for_code(code), {}};
}

CliError invalid_argument_error(std::string_view zh, std::string_view en) {
    return CliError{"invalid_argument", pick_text(zh, en), {}};
}

CliError invalid_response_error() {
    return CliError{"invalid_response",
                    pick_text("helper 返回的消息格式不正确；请更新 Corsanth",
                              "The helper response is invalid; update Corsanth"),
                    {}};
}

CliError user_cancelled_error() {
    return new_remote_error("user_cancelled", "已取消；未发出授权", "Cancelled; no authorization was issued");
}

CliError new_remote_error(std::string_view code, std::string_view zh, std::string_view en) {
    return CliError{std::string(code), pick_text(zh, en), {}};
}

CliError relay_unreachable_from_io(const base::Error&) {
    return new_remote_error("relay_unreachable", "relay 健康检查失败", "The relay health check failed");
}

std::string print_remote_error(const CliError& error, bool json) {
    if (json) {
        // This form skips sanitize_text, so a reader that shows these texts on a terminal has to
        // clean them itself. completed_devices is left out when empty, not written as an empty
        // array, so scripts must allow for its absence.
        Json record = Json::object();  // members in byte order at every level
        record["code"] = text_value(error.code);
        record["message"] = text_value(error.message);
        if (!error.completed_devices.empty()) {
            Json devices = Json::array();
            for (const std::string& device : error.completed_devices)
                devices.push_back(text_value(device));
            record["completed_devices"] = std::move(devices);
        }
        Json line = Json::object();
        line["error"] = std::move(record);
        line["ok"] = false;
        return base::json::to_std(base::json::write_compact(line));
    }
    // Each outside text is cleaned before it is joined. Cleaning the finished text instead would
    // turn the line feed added below into "?", while a line feed inside a device name must become
    // exactly that.
    std::string text = "corsanth: " + sanitize_text(error.message);
    if (!error.completed_devices.empty()) {
        std::string joined;
        for (const std::string& device : error.completed_devices) {
            if (!joined.empty())
                joined.append(", ");
            joined.append(sanitize_text(device));
        }
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for `"\n" + string`.
        text.append("\n");
        text.append(pick_text("已完成的设备：", "Completed devices:"));
        text.append(" ");
        text.append(joined);
    }
    return text;
}

}  // namespace ct::cli
