/*
 * Starts threads with signals blocked by changing the caller's mask around the thread's creation,
 * and registers fork handlers.
 */
#include "ct-net/os/process_threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace ct::net::os {

std::thread start_thread_without_signals(std::function<void()> body) {
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    // The new thread takes the mask of the thread that starts it.
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread;
    // Creating a thread can throw; without the restore in the handler the calling thread would go
    // on with its signals blocked.
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

void on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    // pthread_atfork returns its error number rather than setting errno, so rc itself goes into
    // the exception.
    if (const int rc = ::pthread_atfork(prepare, parent, child); rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_atfork");
}

}  // namespace ct::net::os
