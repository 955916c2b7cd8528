// A private X server (Xvfb) on a display it picks itself, for tests that give programs a
// display without a desktop. Ended by the destructor.
#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"

namespace ct::test {

class XvfbServer {
  public:
    // Starts /usr/bin/Xvfb (no TCP, one 1024x768 screen); display() is empty when it did not
    // start.
    XvfbServer();
    const std::string& display() const { return display_; }

  private:
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

}  // namespace ct::test
