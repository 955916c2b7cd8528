/*
 * Writes the refusal that tells a client how many seconds to wait, and reads the number back out
 * of it. Both directions use the same head and tail constants, so they stay in step when a wording
 * changes.
 */
#include "ct-ipc/owner_answers.hpp"

#include <charconv>

namespace ct::ipc {

namespace {

constexpr std::string_view kRetryChineseHead = "上次认证未通过，请 ";
constexpr std::string_view kRetryChineseTail = " 秒后再试";
constexpr std::string_view kRetryEnglishHead = "The last authentication failed; please try again in ";
constexpr std::string_view kRetryEnglishTail = " seconds";

std::optional<std::uint64_t> seconds_between(std::string_view text, std::string_view head, std::string_view tail) {
    // The size test demands at least one character between head and tail, so the subtraction below
    // cannot wrap.
    if (!text.starts_with(head) || !text.ends_with(tail) || text.size() <= head.size() + tail.size())
        return std::nullopt;
    const std::string_view digits = text.substr(head.size(), text.size() - head.size() - tail.size());
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit without an error, so the end test is what refuses
    // "12x"; a number beyond 64 bits fails by its error code.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::string auth_retry_refusal(std::uint64_t seconds, bool chinese) {
    const std::string n = std::to_string(seconds);
    if (chinese)
        return std::string(kRetryChineseHead) + n + std::string(kRetryChineseTail);
    return std::string(kRetryEnglishHead) + n + std::string(kRetryEnglishTail);
}

std::optional<std::uint64_t> auth_retry_refusal_seconds(std::string_view text) {
    if (auto n = seconds_between(text, kRetryChineseHead, kRetryChineseTail))
        return n;
    return seconds_between(text, kRetryEnglishHead, kRetryEnglishTail);
}

}  // namespace ct::ipc
