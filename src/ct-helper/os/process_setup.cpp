#include "ct-helper/os/process_setup.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

namespace ct::helper::os {

void set_private_umask() { ::umask(077); }

void limit_heap_arenas() {
    (void)::mallopt(M_ARENA_MAX, 1);
    // A fixed threshold: glibc would otherwise raise it to the size of each large block freed
    // (up to 32 MiB), after which a vault's file, text and buffers come from the heap, where
    // they leave holes behind instead of going back to the system when freed.
    (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void block_signals(std::initializer_list<int> signals) {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signo : signals)
        ::sigaddset(&set, signo);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace ct::helper::os
