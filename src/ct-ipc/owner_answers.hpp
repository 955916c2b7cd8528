// How the helper and the owner's agent say that the owner was never reached: the dialog
// could not be shown, or nobody answered it in time. Neither is the owner's refusal, and
// everything that reports an owner's decision keeps the two apart from one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


namespace ct::ipc {

// The agent's `error` texts in its reply to a confirmation, an authentication or a
// hardware-key request.
inline constexpr std::string_view kOwnerDialogUnavailableReply = "owner dialog unavailable";
inline constexpr std::string_view kOwnerTimedOutReply = "Corsanth Hello timed out";

// The codes of the helper's errors for the same two cases.
inline constexpr std::string_view kOwnerDialogUnavailableCode = "owner_dialog_unavailable";
inline constexpr std::string_view kOwnerTimedOutCode = "owner_timed_out";

// The helper's refusal while the owner's last authentication failed less than the refusal
// window ago: "上次认证未通过，请 N 秒后再试" / "The last authentication failed; please try again in
// N seconds".
std::string auth_retry_refusal(std::uint64_t seconds, bool chinese);
// The N of such a refusal, in either language; nothing for any other text. A client that
// is refused this way waits what the helper said instead of starting a window of its own.
std::optional<std::uint64_t> auth_retry_refusal_seconds(std::string_view text);

}  // namespace ct::ipc
