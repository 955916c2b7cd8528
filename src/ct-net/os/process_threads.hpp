// The thread and process calls the transfer threads need.
#pragma once

#include <functional>
#include <thread>

namespace ct::net::os {

// A thread that receives no signal: the programs take their signals on threads of their own
// choosing, and a signal that lands on a transfer thread would take its default action.
std::thread start_thread_without_signals(std::function<void()> body);

// Runs `prepare` before a fork, `parent` after it in the parent and `child` in the child
// (which has none of the parent's other threads).
void on_fork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace ct::net::os
