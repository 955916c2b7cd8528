#include "ct-helper/test_build_guard.hpp"

#include <cstdlib>
#include <string_view>

#include "ct-platform/trust.hpp"

namespace ct::helper {

base::Status check_staged_root() {
    const auto refused = [] {
        return base::Error::denied("test build: refusing to run on a real install");
    };
    const char* root = std::getenv("CORSANTH_ROOT");
    if (root == nullptr || *root == '\0' || std::string_view(root) == "/")
        return refused();
    if (ct::platform::compare_file_paths(root, "/"))
        return refused();
    return base::ok_status();
}

}  // namespace ct::helper
