#include "ct-relay-client/run_services.hpp"

#include <utility>

#include "ct-relay-client/link/transport_entry.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;

namespace {

// A bound transport runs its status reporter, the outbound pump and the relay sessions; each
// control job runs against the relay it names. The queue's file work runs on the runtime's
// blocking lane.
class ProductionRunServices final : public RunServices {
  public:
    explicit ProductionRunServices(std::shared_ptr<EventReporter> reporter) : reporter_(std::move(reporter)) {}

    RelayResult<std::shared_ptr<const RelayApi>> relay_api_open(const RelayConfig& config) override {
        auto api = ct::relay_client::relay_api_open(config);
        if (!api)
            return std::move(api).error();
        return std::shared_ptr<const RelayApi>(std::make_shared<RelayApi>(std::move(*api)));
    }

    asio::awaitable<RelayResult<std::shared_ptr<SpoolQueue>>> queue_open(const std::filesystem::path& dir) override {
        co_return co_await ct::relay_client::queue_open(dir, reporter_,
                                                        SpoolQueueOptions{ct::async::installed_lane_step(), {}});
    }

    std::shared_ptr<TransportRecord> transport_new(HelperClient helper, std::shared_ptr<const RelayApi> api,
                                                   std::shared_ptr<SpoolQueue> queue) override {
        auto status = std::make_shared<LinkStatus>(clock_);
        auto record = std::make_shared<TransportRecord>(
            TransportRecord{std::move(helper), std::move(api), std::move(queue), LinkSettings{}, std::move(status)});
        record->events = reporter_;
        return record;
    }

    asio::awaitable<RelayStatus> transport_run(std::shared_ptr<TransportRecord> transport,
                                               ct::async::ShutdownObserver stop) override {
        co_return co_await run_transport(std::move(transport), std::move(stop), relay_link_tasks());
    }

    asio::awaitable<void> control_job_run(ControlContext context, ct::records::RelayControlJob job) override {
        co_await run_control_job(std::move(context), std::move(job));
    }

  private:
    std::shared_ptr<EventReporter> reporter_;
    std::shared_ptr<const ct::base::Clock> clock_ = std::make_shared<ct::base::SystemClock>();
};

}  // namespace

std::shared_ptr<RunServices> production_run_services(std::shared_ptr<EventReporter> reporter) {
    return std::make_shared<ProductionRunServices>(std::move(reporter));
}

}  // namespace ct::relay_client
