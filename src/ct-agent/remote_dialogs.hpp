// The four remote dialogs shown to the owner: each writes its view record, renders it with
// the owner dialog and reads the result record back into the answer the request handling
// needs. A result that does not read back is "invalid_remote_response"; a rendering failure
// keeps its own code.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ct-agent/remote_views.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/owner_dialog.hpp"

namespace ct::agent {

// The owner's answer to an approval: allow with the value of the chosen scope, deny with an
// optional reason, or cancel.
struct ApprovalOutcome {
    enum class Decision { allow, deny, cancel };
    Decision decision = Decision::cancel;
    std::string scope;                  // allow only
    std::optional<std::string> reason;  // deny only
};

class RemoteDialogs {
  public:
    virtual ~RemoteDialogs() = default;
    virtual base::Result<ApprovalOutcome> show_approval(const ApprovalView& view) = 0;
    virtual base::Result<bool> show_pairing(const PairingView& view) = 0;
    // The typed text when the owner confirmed, else nothing.
    virtual base::Result<std::optional<std::string>> show_label_confirmation(const LabelConfirmView& view) = 0;
    virtual base::Result<bool> show_global_confirmation(const GlobalGrantView& view) = 0;
};

// Renders one view record and gives the result record.
using OwnerDialogRenderer = std::function<base::Result<platform::OwnerDialogResult>(const base::json::Json& view)>;

// The dialogs over a renderer (none: show_owner_dialog). Holds no state of its own.
class OwnerRemoteDialogs final : public RemoteDialogs {
  public:
    explicit OwnerRemoteDialogs(OwnerDialogRenderer renderer = {});
    base::Result<ApprovalOutcome> show_approval(const ApprovalView& view) override;
    base::Result<bool> show_pairing(const PairingView& view) override;
    base::Result<std::optional<std::string>> show_label_confirmation(const LabelConfirmView& view) override;
    base::Result<bool> show_global_confirmation(const GlobalGrantView& view) override;

  private:
    base::Result<base::json::Json> render(const base::json::Json& view) const;
    OwnerDialogRenderer renderer_;
};

// The readings of a result record.
// "cancel" → cancel; "allow" with a `selected` integer indexing the view's choices → allow
// with that choice's value; "deny" → deny with `reason` when it is text (empty included).
base::Result<ApprovalOutcome> approval_outcome_from_result(const ApprovalView& view, const base::json::Json& result);
// A boolean `confirmed`.
base::Result<bool> confirmed_from_result(const base::json::Json& result);
// `confirmed` false → nothing; true → `text`, which must be text.
base::Result<std::optional<std::string>> typed_label_from_result(const base::json::Json& result);

}  // namespace ct::agent
