#include "ct-mcp/helper_requests.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-i18n/language.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;

namespace {

asio::awaitable<void> wait_for(std::chrono::steady_clock::duration timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Outcome> send_with_timeout(const std::shared_ptr<Session>& session, const std::string& op,
                                           const Json& params, std::chrono::steady_clock::duration timeout) {
    auto sending = send_request(session, op, params);
    auto waiting = wait_for(timeout);
    auto first = co_await (std::move(sending) || std::move(waiting));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return Error::other(ct::i18n::pick_text("helper 响应超时", "Helper response timed out"));
}

asio::awaitable<Outcome> remote_query(const std::shared_ptr<Session>& session, const std::string& op,
                                      const Json& params, std::chrono::steady_clock::duration timeout) {
    bool ready = false;
    {
        std::lock_guard lock(session->connection_mutex);
        ready = session->connection.ready;
    }
    if (ready) {
        auto sent = co_await send_with_timeout(session, op, params, timeout);
        co_return sent;
    }
    auto querying = one_shot_request(session->endpoint, op, params, session->clock());
    auto waiting = wait_for(timeout);
    auto first = co_await (std::move(querying) || std::move(waiting));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return Error::other("Remote helper query timed out");
}

}  // namespace ct::mcp
