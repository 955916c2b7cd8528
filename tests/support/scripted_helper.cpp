/*
 * Listens on a Unix socket from its own thread and serves one connection at a time, reading
 * LF-terminated lines and writing scripted replies. The first line of a connection is taken as the
 * auth line; later lines that parse as JSON objects go through respond(). The test's thread and
 * the serving thread share connection_, stopping_ and lines_ under mutex_. The script members are
 * read without that lock, so set them before a client connects.
 */
#include "support/scripted_helper.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/listening_socket.hpp"
#include "support/scripted_server.hpp"

namespace ct::test {

using namespace std::chrono_literals;

ScriptedRunHelper::ScriptedRunHelper() {
    path_ = dir_.path() / "helper";
    listener_ = listen_at(path_);
    thread_ = std::thread([this] { serve(); });
}

ScriptedRunHelper::~ScriptedRunHelper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutting the connection down wakes a blocked recv. Under the lock the descriptor is
        // still open, because serve() clears connection_ before closing it.
        if (connection_ >= 0)
            ::shutdown(connection_, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    // The listener is closed only after the join, so its number cannot be reused while the thread
    // may still accept on it.
    if (thread_.joinable())
        thread_.join();
    ::close(listener_);
}

platform::PipeConnector ScriptedRunHelper::connector() const { return unverified_connector(path_); }

platform::PipeConnector ScriptedRunHelper::absent_connector() const {
    return unverified_connector(dir_.path() / "absent");
}

std::string ScriptedRunHelper::ok_reply(const nlohmann::json& request, const nlohmann::json& result) {
    return nlohmann::json{{"id", request.at("id")}, {"ok", true}, {"result", result}}.dump() + "\n";
}

std::string ScriptedRunHelper::error_reply(const nlohmann::json& request) {
    return nlohmann::json{{"id", request.at("id")}, {"ok", false}, {"error", {{"code", "denied"}, {"message", "refused by the test helper"}}}}
               .dump() +
           "\n";
}

bool ScriptedRunHelper::write_all(const std::string& bytes) {
    int fd = -1;
    {
        std::unique_lock lock(mutex_);
        // On timeout, or when stopping without a connection, fd stays -1, the loop below is
        // skipped and the result is false. The lock is dropped before sending, so a slow client
        // does not block lines().
        connected_.wait_for(lock, 10s, [this] { return connection_ >= 0 || stopping_; });
        fd = connection_;
    }
    for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
        // send may take only part: with 10 bytes and 4 taken, the next round sends the other 6.
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that ends the test
        // process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return fd >= 0;
}

bool ScriptedRunHelper::push(const std::string& bytes) { return write_all(bytes); }

std::vector<std::string> ScriptedRunHelper::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<nlohmann::json> ScriptedRunHelper::requests(const std::string& op) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : lines()) {
        // Parsing without exceptions yields a discarded value for text that is not JSON, which the
        // object check then skips.
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_object() && value.value("op", "") == op)
            out.push_back(std::move(value));
    }
    return out;
}

void ScriptedRunHelper::serve() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ++connections_;
        {
            std::lock_guard lock(mutex_);
            // The destructor may have run its shutdowns before this connection was published;
            // serving it now could leave the join waiting in recv.
            if (stopping_) {
                ::close(fd);
                return;
            }
            connection_ = fd;
        }
        connected_.notify_all();
        serve_connection(fd);
        {
            std::lock_guard lock(mutex_);
            connection_ = -1;
        }
        ::close(fd);
    }
}

// The built-in answers apply only when ca_pem or signer is set; otherwise the request falls to the
// test's answer, then to a refusal.
std::string ScriptedRunHelper::respond(const nlohmann::json& request) {
    const std::string op = request.value("op", "");
    if (op == "proxyCertificate" && !ca_pem.empty())
        return ok_reply(request, {{"certificate", ca_pem}});
    if (op == "proxySignLeaf" && signer) {
        const auto& params = request.at("params");
        return ok_reply(request, {{"certificate", signer(params.at("host"), params.at("csr"))}});
    }
    if (answer)
        return answer(request);
    return error_reply(request);
}

void ScriptedRunHelper::serve_connection(int fd) {
    std::string pending;
    bool first = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One recv may hold several lines or part of one: "ab\ncd" yields "ab" and keeps "cd" for
        // the next read.
        for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            if (first) {
                first = false;
                if (handshake_reply)
                    write_all(*handshake_reply);
                if (close_after_auth)
                    return;
                continue;
            }
            const auto request = nlohmann::json::parse(line, nullptr, false);
            if (!request.is_object())
                continue;
            const std::string reply = respond(request);
            if (!reply.empty())
                write_all(reply);
        }
    }
}

}  // namespace ct::test
