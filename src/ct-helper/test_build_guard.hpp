// A build with test hooks reads test-only settings and trusts a test publisher, so it must
// never run against a real install.
#pragma once

#include "ct-base/result.hpp"

namespace ct::helper {

// Succeeds only when CORSANTH_ROOT is set and names a folder other than "/" (also through
// another spelling or a link); else "test build: refusing to run on a real install".
base::Status check_staged_root();

}  // namespace ct::helper
