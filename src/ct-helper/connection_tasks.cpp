#include "ct-helper/connection_tasks.hpp"

#include <string>
#include <utility>

#include "ct-helper/fatal.hpp"

namespace ct::helper {

namespace asio = boost::asio;

asio::awaitable<void> router_task(async::ConnectionPermit permit, asio::awaitable<void> router) {
    async::ConnectionPermit held = std::move(permit);
    co_await std::move(router);
}

namespace {

// Counts one session as active for as long as it lives.
class ActiveSession {
  public:
    explicit ActiveSession(std::shared_ptr<std::atomic<std::uint64_t>> counter)
        : counter_(std::move(counter)) {
        counter_->fetch_add(1);
    }
    ActiveSession(const ActiveSession&) = delete;
    ActiveSession& operator=(const ActiveSession&) = delete;
    ~ActiveSession() { counter_->fetch_sub(1); }

  private:
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Keeps the session in the registry for as long as it lives.
class RegisteredSession {
  public:
    RegisteredSession(std::shared_ptr<SessionRegistry> registry, std::uint64_t number,
                      base::UniqueFd duplicate)
        : registry_(std::move(registry)), number_(number) {
        registry_->insert(number_, std::move(duplicate));
    }
    RegisteredSession(const RegisteredSession&) = delete;
    RegisteredSession& operator=(const RegisteredSession&) = delete;
    ~RegisteredSession() { registry_->remove(number_); }

  private:
    std::shared_ptr<SessionRegistry> registry_;
    std::uint64_t number_;
};

}  // namespace

asio::awaitable<void> session_task(ListenerCells cells, SessionBook book, async::ConnectionPermit permit,
                                   base::UniqueFd duplicate, asio::awaitable<base::Status> session) {
    // Declared in this order so that they go in reverse: registry entry, count, permit.
    async::ConnectionPermit held = std::move(permit);
    ActiveSession active(cells.active_sessions);
    const std::uint64_t number = book.next_number->fetch_add(1);
    RegisteredSession registered(book.registry, number, std::move(duplicate));

    const base::Status outcome = co_await std::move(session);
    if (!outcome)
        write_stderr_line(std::string(kMessagePrefix) + "session protocol error: " +
                          outcome.error().message);
}

}  // namespace ct::helper
