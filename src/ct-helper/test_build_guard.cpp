#include "ct-helper/test_build_guard.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace ct::helper {

base::Status check_staged_root() {
    const auto refused = [] {
        return base::Error::denied("test build: refusing to run on a real install");
    };
    const char* root = std::getenv("CORSANTH_ROOT");
    if (root == nullptr || *root == '\0' || std::string_view(root) == "/")
        return refused();
    struct stat staged {};
    struct stat system_root {};
    if (::stat(root, &staged) == 0 && ::stat("/", &system_root) == 0 &&
        staged.st_dev == system_root.st_dev && staged.st_ino == system_root.st_ino)
        return refused();
    return base::ok_status();
}

}  // namespace ct::helper
