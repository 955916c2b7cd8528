/*
 * Applies process-wide dump, trace and signal settings through direct system calls and answers one
 * check of the environment, keeping no state of its own.
 */
#include "ct-platform/os/process_setup.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "ct-platform/trust.hpp"

namespace ct::platform::os {

void keep_secrets_out_of_core_dumps() {
    if (::geteuid() == 0)
        keep_out_of_core_dumps_always();
}

void keep_out_of_core_dumps_always() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Soft and hard limit are both 0, so an unprivileged process cannot raise the limit again.
    const struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

base::Status check_staged_root() {
    const char* root = std::getenv("CORSANTH_ROOT");
    // An empty value counts as unset.
    if (root == nullptr || *root == '\0' || std::string_view(root) == "/" || compare_file_paths(root, "/"))
        return base::Error::denied("test build: refusing to run on a real install");
    return base::ok_status();
}

}  // namespace ct::platform::os
