#include "ct-mcp/held_requests.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-base/json.hpp"
#include "ct-base/json_equal.hpp"
#include "ct-i18n/language.hpp"
#include "ct-ipc/use_reports.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/mcp/connection.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::async::use_tuple;
using std::chrono::steady_clock;

struct HeldWake {
    explicit HeldWake(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

namespace {

std::shared_ptr<HeldRequestTable> held_table(Session& session) {
    std::lock_guard lock(session.connection_mutex);
    if (!session.held_requests)
        session.held_requests = std::make_shared<HeldRequestTable>();
    return session.held_requests;
}

// Removes `held` from the table; false when it was no longer there.
bool drop_held(HeldRequestTable& table, const std::shared_ptr<HeldRequest>& held) {
    const auto found = std::find(table.requests.begin(), table.requests.end(), held);
    if (found == table.requests.end())
        return false;
    table.requests.erase(found);
    return true;
}

// The call's wait ends in any way: the request is free to join again unless its answer went
// or a later call has joined it already (the client cancelled this one before it unwound).
class HeldWaitGuard {
  public:
    HeldWaitGuard(std::shared_ptr<HeldRequestTable> table, std::shared_ptr<HeldRequest> held,
                  std::shared_ptr<HeldWake> own)
        : table_(std::move(table)), held_(std::move(held)), own_(std::move(own)) {}
    HeldWaitGuard(const HeldWaitGuard&) = delete;
    HeldWaitGuard& operator=(const HeldWaitGuard&) = delete;
    ~HeldWaitGuard() {
        std::lock_guard lock(table_->mutex);
        if (held_->waiter == own_) {
            held_->waiter.reset();
            held_->waiter_call.reset();
        }
    }

  private:
    std::shared_ptr<HeldRequestTable> table_;
    std::shared_ptr<HeldRequest> held_;
    std::shared_ptr<HeldWake> own_;
};

// Whether no call waits for `held` any more: none is set, or the client has cancelled the one
// that is (its wait is unwinding and will take nothing).
bool free_to_join(const HeldRequest& held) {
    return !held.waiter || (held.waiter_call && held.waiter_call->cancelled());
}

asio::awaitable<void> held_wait_until(steady_clock::time_point when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    (void)co_await timer.async_wait(use_tuple);
}

// Tells the helper that the answer of its request `helper_id` never reached the client, on
// the connection that request went out on.
asio::awaitable<void> report_not_delivered(std::shared_ptr<Session> session, std::uint64_t generation,
                                           std::uint64_t helper_id) {
    {
        std::lock_guard lock(session->connection_mutex);
        if (!session->connection.ready || session->connection.generation != generation)
            co_return;
    }
    Json params = Json::object();
    params["request_id"] = helper_id;
    const std::string op(ct::ipc::kUseNotDeliveredOp);
    (void)co_await send_with_timeout(session, op, params, kNotDeliveredReportTimeout);
}

// Sends the held request and keeps its answer for whoever waits or joins; once its lifetime
// is over an answer nobody took is dropped, and reported when it carried a use.
asio::awaitable<void> run_held_request(std::shared_ptr<Session> session, std::shared_ptr<HeldRequestTable> table,
                                       std::shared_ptr<HeldRequest> held) {
    std::uint64_t helper_id = 0;
    ReplyOutcome reply = co_await send_request_as(session, held->op, *held->request, held->form, &helper_id);
    std::shared_ptr<HeldWake> waiter;
    std::optional<std::string> approval_id;
    {
        std::lock_guard lock(table->mutex);
        // A call the client has cancelled takes nothing: the answer is kept as one given up.
        if (!free_to_join(*held))
            waiter = held->waiter;
        const auto* value = reply ? std::get_if<JsonBox>(&*reply) : nullptr;
        if (const auto named = value ? ct::base::json::text_member(**value, "approval_id") : std::nullopt;
            named && !waiter) {
            // An approval's outcome goes where a given-up call's always went: kept for the wait
            // tool and announced. The same call made again reaches that approval through the
            // helper, which merges an equal request into the one still waiting.
            approval_id = std::string(*named);
            drop_held(*table, held);
        } else if (!held->joinable && !waiter) {
            drop_held(*table, held);
        } else {
            held->helper_id = helper_id;
            held->outcome = std::move(reply);
        }
    }
    if (approval_id) {
        if (session->hooks.unclaimed_wait_reply) {
            auto handled = session->hooks.unclaimed_wait_reply(session, std::move(*approval_id),
                                                               std::move(std::get<JsonBox>(*reply)));
            co_await std::move(handled);
        }
        co_return;
    }
    if (!held->joinable && !waiter) {
        // Nobody will take it: a use it brought never reaches the client.
        if (reply && answer_carries_use(reply) && helper_id != 0)
            co_await report_not_delivered(session, held->generation, helper_id);
        co_return;
    }
    if (waiter)
        (void)waiter->channel.try_send(boost::system::error_code{});
    const std::weak_ptr<Session> weak = session;
    session.reset();
    co_await held_wait_until(held->expiry);
    std::optional<ReplyOutcome> untaken;
    {
        std::lock_guard lock(table->mutex);
        // A call taking the answer just now keeps it.
        if (!free_to_join(*held) || !drop_held(*table, held))
            co_return;
        untaken = std::move(held->outcome);
    }
    const auto alive = weak.lock();
    if (alive && untaken && answer_carries_use(*untaken) && held->helper_id != 0)
        co_await report_not_delivered(alive, held->generation, held->helper_id);
}

}  // namespace

bool owes_held_answers(Session& session) {
    std::shared_ptr<HeldRequestTable> table;
    {
        std::lock_guard lock(session.connection_mutex);
        table = session.held_requests;
    }
    if (!table)
        return false;
    std::lock_guard lock(table->mutex);
    return std::any_of(table->requests.begin(), table->requests.end(),
                       [](const auto& held) { return !held->outcome && free_to_join(*held); });
}

bool same_held_request(const Json& a, const Json& b) {
    return ct::base::json::same_json_value_without(a, {"wait_in_call_ms", "runtime_budget_s", "agent"}, b,
                                                   {"wait_in_call_ms", "runtime_budget_s", "agent"});
}

bool answer_carries_use(const ReplyOutcome& outcome) {
    if (!outcome)
        return false;
    const auto* value = std::get_if<JsonBox>(&*outcome);
    if (value == nullptr)
        return false;
    return !is_approval_status(**value) ||
           ct::base::json::text_member(**value, "status") == std::optional<std::string_view>("ok");
}

asio::awaitable<void> report_held_at_end(const std::shared_ptr<Session>& session) {
    std::shared_ptr<HeldRequestTable> table;
    {
        std::lock_guard lock(session->connection_mutex);
        table = session->held_requests;
    }
    if (!table)
        co_return;
    std::list<std::shared_ptr<HeldRequest>> untaken;
    {
        std::lock_guard lock(table->mutex);
        for (auto it = table->requests.begin(); it != table->requests.end();) {
            if ((*it)->outcome && free_to_join(**it)) {
                untaken.push_back(*it);
                it = table->requests.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& held : untaken)
        if (answer_carries_use(*held->outcome) && held->helper_id != 0)
            co_await report_not_delivered(session, held->generation, held->helper_id);
}

asio::awaitable<ReplyOutcome> send_joinable(const std::shared_ptr<Session>& session, const std::string& op,
                                            const Json& request, steady_clock::duration timeout, ResultForm form,
                                            steady_clock::duration lifetime,
                                            std::shared_ptr<layer::Cancellation> caller) {
    const auto executor = co_await asio::this_coro::executor;
    const steady_clock::time_point now = steady_clock::now();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(session->connection_mutex);
        generation = session->connection.generation;
    }
    const std::shared_ptr<HeldRequestTable> table = held_table(*session);
    std::shared_ptr<HeldRequest> held;
    bool joined = false;
    auto waiter = std::make_shared<HeldWake>(executor);
    {
        std::lock_guard lock(table->mutex);
        // Requests of an earlier connection are answered by its reset, never by the helper.
        std::erase_if(table->requests, [&](const auto& entry) { return entry->generation != generation && entry->outcome; });
        for (const auto& entry : table->requests) {
            if (free_to_join(*entry) && entry->joinable && entry->op == op && entry->form == form && entry->generation == generation &&
                now < entry->expiry && same_held_request(*entry->request, request)) {
                held = entry;
                joined = true;
                break;
            }
        }
        if (held && held->outcome) {
            ReplyOutcome answer = std::move(*held->outcome);
            held->outcome.reset();
            drop_held(*table, held);
            co_return answer;
        }
        if (!held && table->requests.size() < kHeldRequestsMax) {
            held = std::make_shared<HeldRequest>();
            held->op = op;
            held->request = JsonBox(request);
            held->form = form;
            held->generation = generation;
            held->expiry = lifetime >= steady_clock::time_point::max() - now ? steady_clock::time_point::max()
                                                                              : now + lifetime;
            table->requests.push_back(held);
        }
        if (held) {
            held->waiter = waiter;
            held->waiter_call = caller;
        }
    }
    if (!held) {
        auto sent = co_await send_with_timeout_as(session, op, request, timeout, form);
        co_return sent;
    }
    if (!joined)
        asio::co_spawn(executor, run_held_request(session, table, held), asio::detached);
    const HeldWaitGuard guard(table, held, waiter);
    const steady_clock::time_point until =
        timeout >= steady_clock::time_point::max() - now ? steady_clock::time_point::max() : now + timeout;
    for (;;) {
        auto receiving = waiter->channel.async_receive(use_tuple);
        auto waiting = held_wait_until(until);
        auto woken = co_await (std::move(receiving) || std::move(waiting));
        std::lock_guard lock(table->mutex);
        // Cancelled by the client (the answer is then left for the same call made again, or
        // reported as not delivered), or joined already by that call: nothing here to take.
        if (held->waiter != waiter || (caller && caller->cancelled()))
            break;
        if (held->outcome) {
            ReplyOutcome answer = std::move(*held->outcome);
            held->outcome.reset();
            drop_held(*table, held);
            co_return answer;
        }
        if (woken.index() == 1 || steady_clock::now() >= until) {
            held->joinable = false;
            break;
        }
    }
    co_return ct::base::Error::other(ct::i18n::pick_text("helper 响应超时", "Helper response timed out"));
}

}  // namespace ct::mcp
