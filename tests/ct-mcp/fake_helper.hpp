// A scripted stand-in for the helper's session side on a real Unix-domain socket. The k-th
// connection runs the k-th script on the server's thread (later connections are closed at
// once); a script reads the client's lines and writes whatever bytes it likes, in any order
// and in any pieces. Every line a client sent is recorded per connection.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ct-mcp/session.hpp"
#include "support/listening_socket.hpp"
#include "support/scripted_server.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

class FakeHelper;

class FakeConnection {
  public:
    FakeConnection(int fd, FakeHelper& helper, std::size_t index) : fd_(fd), helper_(helper), index_(index) {}

    // The next line without its LF; none once the client has closed.
    std::optional<std::string> read_line();
    void write(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads (and records) until the client closes.
    void until_closed() {
        while (read_line()) {
        }
    }

  private:
    int fd_;
    FakeHelper& helper_;
    std::size_t index_;
    std::string buffer_;
};

class FakeHelper {
  public:
    using Script = std::function<void(FakeConnection&)>;

    explicit FakeHelper(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        path_ = dir_.path() / "helper";
        listener_ = listen_at(path_);
        thread_ = std::thread([this] { serve(); });
    }
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;
    ~FakeHelper() { stop(); }

    ct::mcp::HelperEndpoint endpoint() const {
        return ct::mcp::HelperEndpoint{[] { return ct::base::Status{}; }, unverified_connector(path_)};
    }
    std::size_t connections() const { return accepted_.load(); }
    // The lines connection k sent so far.
    std::vector<std::string> lines(std::size_t k) {
        std::lock_guard lock(mutex_);
        return k < lines_.size() ? lines_[k] : std::vector<std::string>{};
    }
    // Ends the server: open connections are shut down, the thread joined.
    void stop() {
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(std::exchange(listener_, -1));
    }

  private:
    friend class FakeConnection;

    void record(std::size_t k, std::string line) {
        std::lock_guard lock(mutex_);
        if (lines_.size() <= k)
            lines_.resize(k + 1);
        lines_[k].push_back(std::move(line));
    }

    void serve() {
        for (std::size_t k = 0;; ++k) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            {
                std::lock_guard lock(mutex_);
                open_.insert(fd);
                if (lines_.size() <= k)
                    lines_.resize(k + 1);
            }
            ++accepted_;
            if (k < scripts_.size()) {
                FakeConnection connection(fd, *this, k);
                scripts_[k](connection);
            }
            {
                std::lock_guard lock(mutex_);
                open_.erase(fd);
            }
            ::close(fd);
        }
    }

    TempDir dir_{"ct-fh"};
    std::filesystem::path path_;
    std::vector<Script> scripts_;
    int listener_ = -1;
    std::atomic<std::size_t> accepted_{0};
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::vector<std::string>> lines_;
    std::thread thread_;
};

inline std::optional<std::string> FakeConnection::read_line() {
    for (;;) {
        const std::size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            helper_.record(index_, line);
            return line;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace ct::test
