#include "ct-helper/os/process_setup.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ct::helper::os {

void set_private_umask() { ::umask(077); }

void keep_secrets_out_of_core_dumps() {
    if (::geteuid() != 0)
        return;
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void block_signals(std::initializer_list<int> signals) {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signo : signals)
        ::sigaddset(&set, signo);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace ct::helper::os
