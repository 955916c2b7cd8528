/*
 * Plays the helper's side of a socket: each accepted connection gets a worker thread that records
 * what the client sends, answers its first line through the test's answerer and keeps recording
 * until the client closes or the object is destroyed. Threads share the list of received texts
 * under a mutex, and a pipe whose write end is closed tells them all to stop.
 */
#include "support/stand_in_helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "support/listening_socket.hpp"

namespace ct::test {

namespace {

StandInHelper::Request request_of(std::string line) {
    StandInHelper::Request request;
    auto doc = ct::base::json::parse(line);
    if (doc && doc->root().is_object()) {
        const auto& root = doc->root();
        if (const auto op = ct::base::json::text_member(root, "op"))
            request.op = std::string(*op);
        if (const auto* params = ct::base::json::find_member(root, "params"))
            request.params = ct::base::json::to_std(ct::base::json::write_compact(*params));
    }
    // Moved only now, after the parse has finished with it. A line that is no JSON object still
    // reaches the answerer, with op and params left as they were built.
    request.line = std::move(line);
    return request;
}

}  // namespace

StandInHelper::StandInHelper(Answerer answerer) : answerer_(std::move(answerer)) {
    path_ = dir_.path() / "corsanth-relay";
    listener_ = listen_at(path_);
    if (::pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Started last, since the loop uses the listener and the pipe from its first step.
    acceptor_ = std::thread([this] { accept_loop(); });
}

StandInHelper::~StandInHelper() {
    ::close(stop_[1]);  // every poll on stop_[0] now wakes
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor is joined first because it adds to workers_; after that the list no longer
    // changes. The descriptors are closed after the joins, as the threads still poll them.
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto& worker : workers_)
        worker.join();
    ::close(listener_);
    ::close(stop_[0]);
}

std::vector<std::string> StandInHelper::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t StandInHelper::connections() const {
    std::lock_guard lock(mutex_);
    // Counts accepted connections, also those that sent nothing, because each gets its entry on
    // acceptance.
    return received_.size();
}

void StandInHelper::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        // Closing the write end reports a hang-up here. Nothing is read from the pipe, so one
        // thread noticing it does not hide it from the others.
        if (fds[1].revents != 0)
            return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            // The entry exists before its worker starts, and the numbers follow the order of
            // acceptance. Workers keep the index, not a reference, because the vector may move its
            // strings as it grows.
            index = received_.size();
            received_.emplace_back();
        }
        workers_.emplace_back([this, connection, index] { serve(connection, index); });
    }
}

bool StandInHelper::pause_for(std::chrono::milliseconds pause) const {
    if (pause.count() <= 0)
        return true;
    pollfd stop{stop_[0], POLLIN, 0};
    // Zero means the full pause passed; any other result is taken as a stop.
    return ::poll(&stop, 1, static_cast<int>(pause.count())) == 0;
}

void StandInHelper::serve(int connection, std::size_t index) {
    std::string first_line;
    bool answered = false;
    bool client_open = true;
    char buf[8192];
    const auto record = [&](const char* data, std::size_t n) {
        std::lock_guard lock(mutex_);
        received_[index].append(data, n);
    };
    // Reads what the client sends until the stand-in stops; false once the client closed.
    const auto read_some = [&]() {
        pollfd fds[2] = {{connection, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
            return false;
        const ssize_t n = ::recv(connection, buf, sizeof buf, 0);
        // A read error is counted like an orderly close.
        if (n <= 0) {
            client_open = false;
            ++closed_by_client_;
            return false;
        }
        record(buf, static_cast<std::size_t>(n));
        if (!answered)
            first_line.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    while (first_line.find('\n') == std::string::npos)
        if (!read_some())
            break;
    const auto lf = first_line.find('\n');
    if (lf != std::string::npos) {
        answered = true;
        // Runs on the worker's thread without the mutex, so several connections may call the
        // answerer at the same time. Bytes after the first line feed are recorded but get no
        // answer of their own.
        const Answer answer = answerer_(request_of(first_line.substr(0, lf)));
        bool stopped = false;
        for (const Piece& piece : answer.pieces) {
            if (!pause_for(piece.pause)) {
                stopped = true;
                break;
            }
            for (std::size_t done = 0; done < piece.bytes.size();) {
                // send() may take only part of the piece, hence the loop. MSG_NOSIGNAL turns a
                // closed peer into an error instead of a SIGPIPE that would end the test program.
                const ssize_t n =
                    ::send(connection, piece.bytes.data() + done, piece.bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
        }
        // Closes only the sending side: the client sees the end of the answer while its own bytes
        // can still be read. A silent answer leaves the client waiting on an open connection.
        if (!answer.stay_silent && !stopped)
            ::shutdown(connection, SHUT_WR);
        // The rest of what the client sends is recorded until it closes.
        while (client_open && !stopped && read_some()) {
        }
    }
    ::close(connection);
}

}  // namespace ct::test
