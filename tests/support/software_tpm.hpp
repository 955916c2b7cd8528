// A software TPM (swtpm) for tests: started on a free loopback port pair with its state in a
// folder of its own, reached through the TSS2 "swtpm" connection, and ended by its pid.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

class SoftwareTpm {
  public:
    // The installed swtpm program, or nothing.
    static std::optional<std::string> program();

    // Starts swtpm (tried on a few ports); running() tells whether it serves.
    SoftwareTpm();
    SoftwareTpm(const SoftwareTpm&) = delete;
    SoftwareTpm& operator=(const SoftwareTpm&) = delete;
    ~SoftwareTpm();

    bool running() const { return process_ != nullptr; }
    // The TSS2 connection text, e.g. "swtpm:host=127.0.0.1,port=2321"; it stays the same after
    // stop(), for tests of a TPM that went away.
    std::string tcti() const;
    // Ends swtpm (SIGTERM, waited for).
    void stop();

  private:
    TempDir state_{"ct-swtpm"};
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace ct::test
