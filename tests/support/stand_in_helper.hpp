// A stand-in for the helper's relay socket on a real Unix-domain socket: any number of
// connections, each answered once. The test's answerer sees each request (its `op` and
// `params`) and gives the reply: bytes in pieces with pauses, then a close or silence until
// the client goes. Every connection's bytes are recorded until the client closes it. Clients
// reach it through `connector()`, which skips the server check.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_server.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

class StandInHelper {
  public:
    struct Request {
        std::string op;      // empty when the line was not a JSON object with a text `op`
        std::string params;  // `params` written compactly; empty when absent
        std::string line;    // the first line, without its line feed
    };
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };
    struct Answer {
        std::vector<Piece> pieces;
        bool stay_silent = false;  // after the pieces: hold the connection until the client closes
    };
    using Answerer = std::function<Answer(const Request&)>;

    // One reply line (a line feed is added), then a close.
    static Answer reply(std::string line) { return Answer{{Piece{std::move(line) + "\n"}}, false}; }
    // {"ok":true,"result":<result>}.
    static Answer result(const std::string& result_json) { return reply(R"({"ok":true,"result":)" + result_json + "}"); }
    static Answer silence() { return Answer{{}, true}; }
    static Answer close() { return Answer{{}, false}; }

    explicit StandInHelper(Answerer answerer);
    StandInHelper(const StandInHelper&) = delete;
    StandInHelper& operator=(const StandInHelper&) = delete;
    // Ends every connection (silent ones included) and stops.
    ~StandInHelper();

    const std::filesystem::path& path() const { return path_; }
    ct::platform::PipeConnector connector() const { return unverified_connector(path_); }

    // What each connection sent, in the order they were accepted; a connection's record is
    // complete once the client has closed it.
    std::vector<std::string> received() const;
    std::size_t connections() const;
    // How many connections the client has closed.
    std::size_t closed_by_client() const { return closed_by_client_.load(); }

  private:
    void accept_loop();
    void serve(int connection, std::size_t index);
    // Sleeps for `pause` unless the stand-in stops first; false when it stopped.
    bool pause_for(std::chrono::milliseconds pause) const;

    TempDir dir_{"ct-standin"};
    std::filesystem::path path_;
    Answerer answerer_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<std::size_t> closed_by_client_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace ct::test
