#include "ct-helper/run_helper.hpp"

#include "ct-helper/fatal.hpp"
#include "ct-helper/startup.hpp"

namespace ct::helper {

boost::asio::awaitable<void> run_helper(std::shared_ptr<ShutdownSignal> shutdown) {
    // Before any socket exists: the installation, the data folder, the owner and the
    // helper's own identity. What start-up builds lives as long as the helper.
    auto started = run_startup_checks();
    if (!started)
        fatal_exit(started.error().message);
    const HelperStartup startup = std::move(started).value();

    co_await wait_raised(*shutdown);
}

}  // namespace ct::helper
