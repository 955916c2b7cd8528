#include "ct-helper/run_helper.hpp"

namespace ct::helper {

boost::asio::awaitable<void> run_helper(std::shared_ptr<ShutdownSignal> shutdown) {
    co_await wait_raised(*shutdown);
}

}  // namespace ct::helper
