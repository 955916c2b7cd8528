// What a dialog backend shows and answers. Texts arrive with their control characters
// already escaped; a backend only lays them out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ct-base/secret.hpp"

namespace ct::platform::detail {

struct SecretPrompt {
    std::string caption;
    std::string message;
};

struct Confirmation {
    std::string title;
    std::string message;
    std::string confirm_label;
    std::string cancel_label;
    std::chrono::milliseconds limit;
};

class DialogBackend {
  public:
    virtual ~DialogBackend() = default;
    // The raw entry (not yet checked against the length rule), or nothing.
    virtual std::optional<ct::base::SecretString> prompt_secret(const SecretPrompt& prompt) = 0;
    virtual bool confirm(const Confirmation& confirmation) = 0;
};

#if CT_TEST_HOOKS
// Test builds only: the backend that answers from the root's test dialog script, when the
// script is there and passes the installed-file rule; else nothing.
std::unique_ptr<DialogBackend> make_scripted_dialog_backend();
#endif

}  // namespace ct::platform::detail
