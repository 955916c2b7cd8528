/*
 * Three of the modes map straight to a fixed sentence in the process language. `remember` leaves
 * the switch and builds its sentence in two steps, the duration first and then the text around it.
 */
#include "ct-core/grant_mode_text.hpp"

#include <charconv>

#include "ct-i18n/language.hpp"
#include "ct-vault/text.hpp"

namespace ct::core {

using i18n::pick_text;
using vault::fill;

namespace {

// 8 → "8", 1.5 → "1.5": the shortest text that reads back as the same number, never in
// exponent form.
std::string shortest_decimal(double value) {
    // In fixed form the largest double has 309 digits and the smallest ones need fewer than 340
    // characters, so 400 is enough.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc())
        return "0";
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string describe_grant_mode(ipc::GrantMode mode, double remember_hours) {
    switch (mode) {
        case ipc::GrantMode::per_use:
            return pick_text("每次使用凭证单独授权", "Approve every use of a credential");
        case ipc::GrantMode::per_credential:
            return pick_text("每个凭证单独授权，本会话内有效", "Approve each credential for this session");
        case ipc::GrantMode::per_session:
            return pick_text("本会话可使用全部凭证，新会话需解锁",
                             "Allow all credentials for this session; unlock each new session");
        case ipc::GrantMode::remember:
            break;
    }
    const std::string hours = shortest_decimal(remember_hours);
    // Zero is tested on the number itself: 0 gives "forever", while 1.5 gives "1.5 hours", which
    // then fills the outer sentence.
    const std::string duration =
        remember_hours == 0 ? pick_text("永久", "forever") : fill(pick_text("{} 小时", "{} hours"), {hours});
    return fill(pick_text("记住全部凭证授权（{}），新会话仍需解锁",
                          "Remember all credential approvals ({}); unlock each new session"),
                {duration});
}

}  // namespace ct::core
