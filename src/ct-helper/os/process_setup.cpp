#include "ct-helper/os/process_setup.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

namespace ct::helper::os {

void set_private_umask() { ::umask(077); }

void limit_heap_arenas() { (void)::mallopt(M_ARENA_MAX, 2); }

void block_signals(std::initializer_list<int> signals) {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signo : signals)
        ::sigaddset(&set, signo);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace ct::helper::os
