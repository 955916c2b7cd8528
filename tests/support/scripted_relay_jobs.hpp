// The relay client's side of the relay control queue, scripted: it collects every job through
// the pipe's poll, has an authentication's 32-byte challenge signed through the pipe's sign,
// and completes each job through the pipe's complete with the next answer the test gave for
// its command. Every job and every answer of the pipe is recorded, so a test sees exactly
// what the helper sent to the relay and in which order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/relay_job.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "ct-remote/relay/control_pipe.hpp"

namespace ct::test {

class ScriptedRelayJobs {
  public:
    explicit ScriptedRelayJobs(remote::RelayControlQueue& queue) : queue_(queue) {}

    // The results (JSON texts) for jobs of `op`, one per job in order; the last one answers
    // every later job. A command without answers is answered "relay_unreachable".
    void answer(ct::records::RelayControlOp op, std::vector<std::string> results) {
        std::lock_guard lock(mutex_);
        answers_[op] = std::deque<std::string>(results.begin(), results.end());
    }

    // Run on the answering task after a job is recorded and before it is answered: a test's
    // step that must happen while the job's submitter waits.
    void before_answer(std::function<void(const ct::records::RelayControlJob&)> step) {
        std::lock_guard lock(mutex_);
        before_answer_ = std::move(step);
    }

    // Answers every job of `op` by `respond` (the job → its result's JSON text), for a test
    // whose answers follow from what the helper sent; it replaces any list for `op`. A result
    // the queue refuses asks `respond` again for the same job.
    void respond(ct::records::RelayControlOp op,
                 std::function<std::string(const ct::records::RelayControlJob&)> respond) {
        std::lock_guard lock(mutex_);
        responders_[op] = std::move(respond);
    }

    // Collects and answers jobs until stop(); polls in short rounds so that it notices.
    boost::asio::awaitable<void> serve() {
        while (!stopping()) {
            auto polled = co_await remote::serve_relay_control(queue_, ct::records::RemoteOp::relay_control_poll,
                                                                ct::base::json::Json::parse(R"({"max_wait_ms":20})"),
                                                                remote::RemoteCaller::relay);
            if (!polled.ok || polled.result.at("request").is_null())
                continue;
            auto job = ct::records::from_value<ct::records::RelayControlJob>(polled.result.at("request"));
            if (!job)
                continue;
            std::optional<std::string> signature;
            if (job->command.op() == ct::records::RelayControlOp::authenticate)
                signature = co_await sign(job->id);
            // Recorded before the job is completed: its submitter may look as soon as it is.
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = jobs_.size();
                jobs_.push_back(*job);
                signatures_.push_back(std::move(signature));
                completions_.emplace_back();
            }
            std::function<void(const ct::records::RelayControlJob&)> step;
            {
                std::lock_guard lock(mutex_);
                step = before_answer_;
            }
            if (step)
                step(*job);
            // A result the queue refuses leaves the job handed out: the next answer for its
            // command completes it then, when the test gave one. A refusal wakes nobody, so
            // "ok" is written first and replaced when the pipe refuses.
            for (bool more = true; more;) {
                const auto [result, left] = next_answer(*job);
                ct::base::json::Json params = ct::base::json::Json::object();
                params["id"] = ct::base::json::text(job->id);
                params["result"] = ct::base::json::Json::parse(result);
                {
                    std::lock_guard lock(mutex_);
                    completions_[index].push_back("ok");
                }
                auto completed = co_await remote::serve_relay_control(
                    queue_, ct::records::RemoteOp::relay_control_complete, std::move(params), remote::RemoteCaller::relay);
                if (!completed.ok) {
                    std::lock_guard lock(mutex_);
                    completions_[index].back() = completed.code;
                }
                more = !completed.ok && left;
            }
            changed_.notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

    // Ends serve() at its next round and waits for that; false after a minute (a broken test).
    bool stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return stopped_; });
    }

    // Blocks the (test) thread until `count` jobs were collected; false after a minute.
    bool await_jobs(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return jobs_.size() >= count; });
    }

    std::vector<ct::records::RelayControlJob> jobs() const {
        std::lock_guard lock(mutex_);
        return jobs_;
    }
    // The ops of the answered jobs, in order.
    std::vector<std::string> ops() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& job : jobs_)
            out.emplace_back(ct::records::enum_text(job.command.op()));
        return out;
    }
    // Per job: the signature the helper made for its challenge (authentications only).
    std::vector<std::optional<std::string>> signatures() const {
        std::lock_guard lock(mutex_);
        return signatures_;
    }
    // Per job: the pipe's answer to each result given ("ok" when the queue took it).
    std::vector<std::vector<std::string>> completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }

    // The challenge every authentication is asked to sign.
    static std::string challenge() { return ct::base::base64url_encode(std::vector<std::uint8_t>(32, 0x5a)); }

  private:
    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    boost::asio::awaitable<std::optional<std::string>> sign(const std::string& id) {
        ct::base::json::Json params = ct::base::json::Json::object();
        params["id"] = ct::base::json::text(id);
        params["payload_b64"] = ct::base::json::text(challenge());
        auto signed_answer = co_await remote::serve_relay_control(
            queue_, ct::records::RemoteOp::relay_control_sign, std::move(params), remote::RemoteCaller::relay);
        if (!signed_answer.ok)
            co_return std::nullopt;
        co_return std::string(ct::base::json::text_member(signed_answer.result, "sig_b64").value_or(""));
    }

    // The answer and whether another one follows it.
    std::pair<std::string, bool> next_answer(const ct::records::RelayControlJob& job) {
        const ct::records::RelayControlOp op = job.command.op();
        std::function<std::string(const ct::records::RelayControlJob&)> responder;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = responders_.find(op); found != responders_.end())
                responder = found->second;
        }
        if (responder)
            return {responder(job), true};
        std::lock_guard lock(mutex_);
        auto found = answers_.find(op);
        if (found == answers_.end() || found->second.empty())
            return {R"({"kind":"failure","value":"relay_unreachable"})", false};
        std::string out = found->second.front();
        const bool more = found->second.size() > 1;
        if (more)
            found->second.pop_front();
        return {std::move(out), more};
    }

    remote::RelayControlQueue& queue_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<ct::records::RelayControlOp, std::deque<std::string>> answers_;
    std::function<void(const ct::records::RelayControlJob&)> before_answer_;
    std::map<ct::records::RelayControlOp, std::function<std::string(const ct::records::RelayControlJob&)>> responders_;
    std::vector<ct::records::RelayControlJob> jobs_;
    std::vector<std::optional<std::string>> signatures_;
    std::vector<std::vector<std::string>> completions_;
    bool stopping_ = false;
    bool stopped_ = false;
};

}  // namespace ct::test
