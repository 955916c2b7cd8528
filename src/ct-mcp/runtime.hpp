// ct-mcp's runtime: one I/O context, run on the main thread, holds every task and the
// session; a blocking lane takes the blocking work (the launcher's standard input and output)
// and hands results back to it.
#pragma once

#include <boost/asio/io_context.hpp>

#include "ct-async/blocking_lane.hpp"

namespace ct::mcp {

struct Runtime {
    // Two, so that a standard-input read that blocks never holds back the output direction.
    static constexpr unsigned kBlockingThreads = 2;

    boost::asio::io_context io{1};
    // After the context: its threads end first, while the context they post to still exists.
    ct::async::BlockingLane lane{kBlockingThreads};

    ct::async::BlockingLane& blocking() { return lane; }
};

}  // namespace ct::mcp
