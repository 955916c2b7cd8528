// The views of the four remote dialogs: each payload the helper sends for a remote approval,
// a pairing, a label confirmation or a grant for every executor is checked field by field and
// turned into display-ready texts in the process language, then written as the view record
// the owner dialog renders. The payloads describe other devices and agents, so every text
// that reaches the screen is screened here first. Building a view has no side effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"

namespace ct::agent {

// Failure codes of the remote dialogs, carried in Error::code.
inline constexpr std::string_view kRemoteRequestExpired = "remote_request_expired";
inline constexpr std::string_view kInvalidRemoteScope = "invalid_remote_scope";

// The name of the verification a strong choice asks for.
inline constexpr std::string_view kVerificationName = "Hello";

inline constexpr std::size_t kDisplayTextLimit = 8192;

struct ViewRow {
    std::string label;
    std::string value;
    bool red = false;
    bool secondary = false;
};

struct ScopeChoice {
    std::string value;        // the scope option text
    std::string label;
    std::string allow_label;  // the allow button while this choice is selected
    bool strong = false;      // a decision for it claims level "strong", else "quick"
};

struct ApprovalView {
    std::string title;
    std::string summary;
    std::vector<ViewRow> rows;
    std::vector<ScopeChoice> scopes;  // in the order of the request's options
    std::string scope_label;
    std::string deny_label;
    std::string reason_placeholder;
    base::json::JsonBox request;  // the request as received; read again when the owner answers
    std::size_t selected = 0;  // index of the requested scope
    bool title_red = false;
};

struct PairingView {
    std::string title;
    std::string summary;
    std::vector<ViewRow> rows;  // exactly three
    std::string allow_label;
    std::string deny_label;
};

struct LabelConfirmView {
    std::string label;  // what the owner must type
    std::string title;
    std::string summary;
    std::string allow_label;
    std::string deny_label;
};

struct GlobalGrantView {
    std::string title;
    std::string summary;
    std::string allow_label;
    std::string deny_label;
};

// Timing facts that travel beside an approval request.
struct RemoteContext {
    std::int64_t now = 0;  // UNIX seconds
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> clock_skew_s;
    std::uint64_t backlog_count = 0;  // above 0: delivered from a backlog
    bool unattended = false;
};

// An owned copy of a text of at most 8,192 bytes of UTF-8 without C0/C1 controls (TAB and
// LF pass) and without bidirectional embedding, override or isolate characters; otherwise
// "invalid_remote_request".
base::Result<std::string> check_display_text(std::string_view text);

// The context may be absent (nullptr) or null. A `now` that is not a signed 64-bit integer
// falls back to the system clock.
base::Result<RemoteContext> parse_remote_context(const base::json::Json* context);

base::Result<ApprovalView> build_approval_view(const base::json::Json& request, const RemoteContext& context);
// `peer` may be absent (nullptr).
base::Result<PairingView> build_pairing_view(const base::json::Json* peer, std::string_view code);
base::Result<LabelConfirmView> build_revoke_view(std::string_view label);
base::Result<LabelConfirmView> build_unattended_view(std::string_view label, bool standing);
GlobalGrantView build_global_grant_view();

// The Chinese and English label of a scope option; nothing for a text that is no option.
std::optional<std::pair<std::string_view, std::string_view>> scope_option_label(std::string_view option);

// The view records the owner dialog renders. The strong flags and the request copy stay out.
base::json::Json approval_view_to_json(const ApprovalView& view);
base::json::Json pairing_view_to_json(const PairingView& view);
base::json::Json label_confirm_view_to_json(const LabelConfirmView& view);
base::json::Json global_grant_view_to_json(const GlobalGrantView& view);

}  // namespace ct::agent
