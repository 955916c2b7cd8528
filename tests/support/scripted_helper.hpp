// The helper's side of a `run` session on a real Unix-domain socket, played from a script: it
// answers the handshake with a given line, then every control request with what the test's
// answer function gives (a reply line, several lines, or nothing); it signs proxy leaves
// through the test's signer, can push notices at any time, and records every line it reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-platform/control_request.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

class ScriptedRunHelper {
  public:
    // The bytes written for one request (line feeds included); empty: no answer.
    using Answer = std::function<std::string(const nlohmann::json& request)>;
    // The base64url DER of a leaf for `host` over the request `csr_pem`.
    using Signer = std::function<std::string(const std::string& host, const std::string& csr_pem)>;

    ScriptedRunHelper();
    ~ScriptedRunHelper();
    ScriptedRunHelper(const ScriptedRunHelper&) = delete;
    ScriptedRunHelper& operator=(const ScriptedRunHelper&) = delete;

    platform::PipeConnector connector() const;
    platform::PipeConnector absent_connector() const;

    // Written as soon as the auth line arrives; nothing: silence. Set before the run starts.
    std::optional<std::string> handshake_reply = std::string("{\"ready\":true,\"protocol\":4}\n");
    bool close_after_auth = false;
    // proxyCertificate's certificate text.
    std::string ca_pem;
    Signer signer;
    // gatewayOpen and proxyWait (and anything the defaults do not answer).
    Answer answer;

    // {"id":id,"ok":true,"result":result} with its LF; error_reply: ok false.
    static std::string ok_reply(const nlohmann::json& request, const nlohmann::json& result);
    static std::string error_reply(const nlohmann::json& request);

    // Writes raw bytes on the connection (waits for it first, up to a few seconds).
    bool push(const std::string& bytes);

    // Every line read, LF removed; the auth line first.
    std::vector<std::string> lines() const;
    // The parsed request lines with this op.
    std::vector<nlohmann::json> requests(const std::string& op) const;
    int connections() const { return connections_.load(); }

  private:
    void serve();
    void serve_connection(int fd);
    std::string respond(const nlohmann::json& request);
    bool write_all(const std::string& bytes);

    TempDir dir_{"ct-run-helper"};
    std::filesystem::path path_;
    int listener_ = -1;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable connected_;
    int connection_ = -1;
    bool stopping_ = false;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace ct::test
