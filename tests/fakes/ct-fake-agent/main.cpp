// ct-fake-agent: a scripted stand-in for ct-agent in staged installs (installed there as
// bin/ct-agent by stage-install.sh --fake-agent). Never installed anywhere else.
//
//   ct-fake-agent --serve          the agent the helper starts: records how it was started in
//                                  $CORSANTH_ROOT/fake-agent/launch.log ("dumpable N", "cwd
//                                  PATH", then "env NAME=value" for each variable, read with
//                                  getenv's view of the environment: /proc/self/environ is
//                                  unreadable once non-dumpable), writes its pid to
//                                  fake-agent/serve.pid, connects to the agent
//                                  socket, says hello (the line in fake-agent/hello when that
//                                  file exists, else {"op":"agent-hello","protocol":1}), appends
//                                  every request line it receives to fake-agent/requests and
//                                  answers "enclave", "confirm" and "authenticate" requests as
//                                  fake-agent/script says, each on a thread of its own
//   ct-fake-agent [--launch]       asks the helper to start the serving agent; prints the reply
//   ct-fake-agent --send LINE      sends LINE as the first line; prints the reply
//   ct-fake-agent --send-helper LINE   the same on the helper socket, as the agent's presence
//                                  updates reach the helper
//
// The script is read again for every request; missing means the defaults below. A line
// "spawn-child" makes the serving agent start `sleep 600` in its own process group before it
// connects and write that child's pid to fake-agent/child.pid. "enclave" requests follow the
// first line that starts with none of "confirm", "authenticate" and "spawn-child":
//   succeed          32 key bytes and the key's metadata (derive: the request's metadata)
//   refuse TEXT      {"ok":false,"error":TEXT}
//   wrong-key        a different key with the request's metadata
//   delay SECONDS    wait, then succeed
//   test-vault       derive: the key_blob bytes themselves, the key of a vault that
//                    ct-test-vault made
// (none: succeed). The key is the SHA-256 of the metadata's key_blob, so create and derive agree.
// "device_key" requests: capabilities, create (a new RSA-2048 strong key kept in fake-agent/)
// and sign with it. "remote_*" dialogs answer the JSON of their script line ("remote_wake
// {...}"), else {"ok":true,"deferred":false}.
// Requests that carry `hello` are answered with a report as the first line "hello ACTION"
// says: verified (default), wrong N, none, mistyped.
// "timing WHAT MODE [ARGUMENT]" lines change when and how a request is answered; WHAT is "*"
// (every request), an op or an operation ("sign"), and the first line that applies wins:
//   delay MS         wait MS milliseconds before answering
//   never            never answer (the request is still logged)
//   cut              write the reply up to the middle of its payload (of its line when it has
//                    none), then close the connection and exit
//   early REPLY      (WHAT "*" only) answer with the JSON object REPLY, the request's id added,
//                    as soon as the id has been read: before the rest of the line and any raw
//                    input, which are read (and logged) afterwards
// Each request's start and end go to fake-agent/timeline ("start ID OP OPERATION", "end …";
// an early answer writes "early …" once the line is read).
// "confirm" and "authenticate" requests follow the first line that starts with their name:
//   confirm [hold SECONDS] yes|no|refuse TEXT|malformed
//   authenticate [hold SECONDS] approve|deny|refuse TEXT|malformed
// yes → {"confirmed":true}, no → {"confirmed":false}, approve → {"outcome":"approved"},
// deny → {"outcome":"denied"}, refuse → {"ok":false,"error":TEXT}, malformed → {"confirmed":
// "yes","outcome":"yes"}; hold waits first. Without its line: no, and deny.
// Exit status: 0 when the helper answered (with any reply), 1 otherwise.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/rsa.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/random.hpp"
#include "ct-platform/pipe_client.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "ct-fake-agent: %s\n", message.c_str());
    std::exit(1);
}

fs::path state_dir() { return ct::base::paths::root() / "fake-agent"; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line, read a byte at a time; nothing at the end of the stream.
std::optional<std::string> read_line(int fd, int timeout_ms = -1) {
    std::string line;
    char c;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1 || ::recv(fd, &c, 1, 0) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line.push_back(c);
    }
}

// The helper may still be creating its sockets when it starts this agent. Like every
// client, the agent proves the server is the installed helper before it writes.
ct::base::UniqueFd connect_helper_server(const fs::path& socket = ct::base::paths::agent_socket()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto connected = ct::platform::open_pipe_client(socket);
        if (connected) {
            const int fd = connected->get();
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
                fail("cannot use the connection");
            if (auto verified = ct::platform::verify_helper_pipe_server(fd, socket); !verified)
                fail(verified.error().message);
            return std::move(connected).value();
        }
        if (std::chrono::steady_clock::now() > deadline)
            fail("cannot connect to " + socket.string() + ": " + connected.error().message);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Sends one first line and prints the reply.
int exchange_first_line(const std::string& line, bool on_helper_socket = false) {
    ct::base::UniqueFd fd = on_helper_socket ? connect_helper_server(ct::base::paths::helper_socket())
                                             : connect_helper_server();
    // A refusal is written before the helper reads anything, and the socket is closed after
    // it: the write may fail while the reply is already waiting.
    (void)send_all(fd.get(), line + "\n");
    const auto reply = read_line(fd.get(), 30000);
    if (!reply)
        fail("no reply");
    std::printf("%s\n", reply->c_str());
    return 0;
}

std::string random_hex(std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    const std::vector<std::uint8_t> bytes = ct::base::random_bytes(n).value();
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// New metadata of a Windows Hello vault key, compact, members in declaration order.
std::string new_metadata() {
    std::vector<std::uint8_t> public_key(65, 0x04);
    const json hello = {{"key_name", "corsanth.vault." + random_hex(16)},
                        {"public_key", ct::base::base64_encode(public_key)},
                        {"tpm_backed", nullptr}};
    const std::vector<std::uint8_t> peer = ct::base::random_bytes(32).value();
    nlohmann::ordered_json meta;
    meta["version"] = 2;
    meta["key_blob"] = ct::base::base64_encode(bytes_of(hello.dump()));
    meta["peer_public_key"] = ct::base::base64_encode(peer);
    return meta.dump();
}

std::string key_for(const std::string& metadata_text, bool wrong) {
    const json meta = json::parse(metadata_text);
    const auto digest = ct::base::crypto::sha256(bytes_of(meta.value("key_blob", std::string())));
    std::string key(digest.begin(), digest.end());
    if (wrong)
        for (char& c : key)
            c = static_cast<char>(~c);
    return key;
}

struct ScriptLine {
    std::string action;
    std::string argument;
};

// The script's line for a request kind: the first line whose first word is `kind`, or for
// "enclave" the first line whose first word is neither dialog kind.
ScriptLine script_line(const std::string& kind) {
    std::istringstream script(read_text(state_dir() / "script"));
    for (std::string line; std::getline(script, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        const bool other_kind = first == "confirm" || first == "authenticate" || first == "spawn-child" ||
                                first == "hello" || first == "timing" || first.starts_with("remote_");
        if (kind == "enclave" ? other_kind : first != kind)
            continue;
        ScriptLine out;
        if (kind == "enclave") {
            out.action = first;
        } else {
            words >> out.action;
            if (out.action == "hold") {
                int seconds = 0;
                words >> seconds;
                std::this_thread::sleep_for(std::chrono::seconds(seconds));
                words >> out.action;
            }
        }
        std::getline(words >> std::ws, out.argument);
        return out;
    }
    return {};
}

void add_hello_report(const json& request, json& reply, const std::string& created);
void publish(const std::string& name, const std::string& text);

std::string answer_enclave(const json& request) {
    const json id = request.value("id", json(0));
    const ScriptLine line = script_line("enclave");
    const std::string& action = line.action;
    if (action == "refuse")
        return json{{"id", id}, {"ok", false}, {"error", line.argument}}.dump() + "\n";
    if (action == "delay")
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(line.argument.c_str())));
    const bool create = request.value("operation", "") == "create";
    const std::string metadata = create ? new_metadata()
                                        : nlohmann::ordered_json{{"version", request["metadata"]["version"]},
                                                                 {"key_blob", request["metadata"]["key_blob"]},
                                                                 {"peer_public_key", request["metadata"]["peer_public_key"]}}
                                              .dump();
    std::string key = key_for(metadata, action == "wrong-key");
    if (action == "test-vault") {
        const auto blob = ct::base::base64_decode(json::parse(metadata).value("key_blob", std::string()));
        key = blob ? std::string(blob->begin(), blob->end()) : std::string();
    }
    const std::string payload = key + metadata;
    json reply{{"id", id}, {"ok", true}, {"len", payload.size()}};
    const json blob = json::parse(ct::base::base64_decode(json::parse(metadata).value("key_blob", std::string()))
                                      .value_or(std::vector<std::uint8_t>{}),
                                  nullptr, false);
    add_hello_report(request, reply, create && blob.is_object() ? blob.value("key_name", "") : std::string());
    return reply.dump() + "\n" + payload;
}

// The report on the PIN for a request that carried `hello`, as the script's "hello" line
// says: verified (the default; an enrolment reports enrolled), wrong N, none (no report),
// mistyped (a report whose `wrong` is a text).
void add_hello_report(const json& request, json& reply, const std::string& created) {
    if (!request.contains("hello"))
        return;
    const ScriptLine line = script_line("hello");
    if (line.action == "none")
        return;
    const bool enrol = request["hello"].value("enrol", false);
    json report{{"verified", line.action != "wrong"}, {"wrong", 0}, {"enrolled", enrol && line.action != "wrong"}};
    if (line.action == "wrong")
        report["wrong"] = std::atoi(line.argument.c_str());
    if (line.action == "mistyped")
        report["wrong"] = "0";
    if (!created.empty() && line.action != "wrong")
        report["created"] = created;
    reply["hello"] = report;
}

// "confirm" and "authenticate".
std::string answer_dialog(const std::string& kind, const json& request) {
    const json id = request.value("id", json(0));
    const ScriptLine line = script_line(kind);
    json reply{{"id", id}};
    if (line.action == "refuse") {
        reply["ok"] = false;
        reply["error"] = line.argument;
    } else if (line.action == "malformed") {
        reply["confirmed"] = "yes";
        reply["outcome"] = "yes";
    } else if (kind == "confirm") {
        reply["confirmed"] = line.action == "yes";
    } else {
        reply["outcome"] = line.action == "approve" ? "approved" : "denied";
    }
    add_hello_report(request, reply, std::string());
    return reply.dump() + "\n";
}

// The remote dialogs: the JSON object after the op's script line ("remote_approval
// {"ok":true,"deferred":true}"), else {"ok":true,"deferred":false}; the request's id is added.
std::string answer_remote(const std::string& op, const json& request) {
    std::istringstream script(read_text(state_dir() / "script"));
    json reply{{"ok", true}, {"deferred", false}};
    for (std::string line; std::getline(script, line);) {
        if (line.rfind(op + " ", 0) == 0) {
            reply = json::parse(line.substr(op.size() + 1), nullptr, false);
            break;
        }
    }
    reply["id"] = request.value("id", json(0));
    return reply.dump() + "\n";
}

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The strong key: made by "create" and kept in fake-agent/strong.key (PKCS#8) and
// fake-agent/strong.json (its descriptor); "sign" signs the message with it.
std::string answer_device_key(const json& request) {
    const json id = request.value("id", json(0));
    const std::string operation = request.value("operation", "");
    if (operation == "capabilities")
        return json{{"id", id}, {"ok", true}, {"device_key_protocol", 1}}.dump() + "\n";
    std::string payload;
    json reply{{"id", id}, {"ok", true}};
    if (operation == "create") {
        auto key = ct::base::crypto::Rsa2048Key::generate().value();
        auto der = key.pkcs8().value();
        const json descriptor{{"version", 1},
                              {"role", "strong"},
                              {"key_kind", "windows_hello"},
                              {"key_name", "corsanth.remote.strong." + random_hex(16)},
                              {"public_jwk",
                               {{"kty", "RSA"},
                                {"n", ct::base::base64url_encode(key.modulus())},
                                {"e", ct::base::base64url_encode(key.exponent())}}}};
        publish("strong.key", std::string(der.view()));
        publish("strong.json", descriptor.dump());
        payload = be32(0) + descriptor.dump();
        add_hello_report(request, reply, descriptor["key_name"]);
    } else if (operation == "sign") {
        const std::string der = read_text(state_dir() / "strong.key");
        auto key = ct::base::crypto::Rsa2048Key::from_pkcs8(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
        const auto data = ct::base::base64url_decode(request.value("data", ""));
        if (!key || !data)
            return json{{"id", id}, {"ok", false}, {"error", "key_unavailable"}}.dump() + "\n";
        const auto signature = key->sign(*data).value();
        payload = be32(256) + std::string(signature.begin(), signature.end()) + request["metadata"].dump();
        add_hello_report(request, reply, std::string());
    } else {
        return json{{"id", id}, {"ok", false}, {"error", "unsupported_algorithm"}}.dump() + "\n";
    }
    reply["len"] = payload.size();
    return reply.dump() + "\n" + payload;
}

std::string answer(const std::string& line) {
    const json request = json::parse(line, nullptr, false);
    const std::string op = request.is_object() ? request.value("op", "") : "";
    if (op == "enclave")
        return answer_enclave(request);
    if (op == "confirm" || op == "authenticate")
        return answer_dialog(op, request);
    if (op == "device_key")
        return answer_device_key(request);
    if (op.rfind("remote_", 0) == 0)
        return answer_remote(op, request);
    return json{{"id", request.is_object() ? request.value("id", json(0)) : json(0)},
                {"ok", false},
                {"error", "unsupported request"}}
               .dump() +
           "\n";
}

// Writes `text` to `name` in the state folder in one step.
void publish(const std::string& name, const std::string& text) {
    const fs::path dir = state_dir();
    {
        std::ofstream out(dir / (name + ".tmp"));
        out << text;
    }
    fs::rename(dir / (name + ".tmp"), dir / name);
}

void record_launch() {
    std::ostringstream log;
    log << "dumpable " << ::prctl(PR_GET_DUMPABLE) << "\n";
    std::error_code ec;
    log << "cwd " << fs::current_path(ec).string() << "\n";
    for (char** var = environ; *var != nullptr; ++var)
        log << "env " << *var << "\n";
    publish("launch.log", log.str());
}

struct Timing {
    std::string mode;  // delay, never, cut, early; empty: answer as usual
    std::string argument;
};

// The first "timing" line for a request of `op` and `operation` ("*" lines apply to all).
Timing timing_for(const std::string& op, const std::string& operation) {
    std::istringstream script(read_text(state_dir() / "script"));
    for (std::string line; std::getline(script, line);) {
        std::istringstream words(line);
        std::string first, what;
        Timing out;
        words >> first >> what >> out.mode;
        if (first != "timing" || !(what == "*" || what == op || (!operation.empty() && what == operation)))
            continue;
        std::getline(words >> std::ws, out.argument);
        return out;
    }
    return {};
}

// Reads the start of a request line up to its id (`"id":` and the digits after it, ended by
// the next byte) into `line`; the id, or nothing when the line or the stream ended first.
std::optional<std::uint64_t> read_through_id(int fd, std::string& line) {
    static const std::string key = "\"id\":";
    for (;;) {
        char c;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) != 1 || ::recv(fd, &c, 1, 0) != 1)
            return std::nullopt;
        line.push_back(c);
        if (c == '\n')
            return std::nullopt;
        const std::size_t at = line.find(key);
        if (at == std::string::npos || std::isdigit(static_cast<unsigned char>(c)))
            continue;
        const std::string digits = line.substr(at + key.size(), line.size() - 1 - at - key.size());
        if (!digits.empty())
            return std::stoull(digits);
    }
}

// Writes `reply` cut short, then ends the connection and this agent.
[[noreturn]] void cut_off(int socket, const std::string& reply) {
    const std::size_t line_end = reply.find('\n');
    const std::size_t payload = reply.size() - (line_end + 1);
    const std::size_t keep = payload > 0 ? line_end + 1 + payload / 2 : line_end / 2;
    (void)send_all(socket, reply.substr(0, keep));
    ::shutdown(socket, SHUT_RDWR);
    std::fflush(nullptr);
    ::_exit(0);
}

bool script_has_line(const std::string& wanted) {
    std::istringstream script(read_text(state_dir() / "script"));
    for (std::string line; std::getline(script, line);)
        if (line == wanted)
            return true;
    return false;
}

// A child that stays in this agent's process group, for the launcher's tests.
void spawn_child() {
    const pid_t child = ::fork();
    if (child < 0)
        fail("cannot fork");
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    publish("child.pid", std::to_string(child) + "\n");
}

int serve() {
    record_launch();
    if (script_has_line("spawn-child"))
        spawn_child();
    const fs::path dir = state_dir();
    {
        std::ofstream pid(dir / "serve.pid.tmp");
        pid << ::getpid() << "\n";
    }
    fs::rename(dir / "serve.pid.tmp", dir / "serve.pid");

    ct::base::UniqueFd fd = connect_helper_server();
    std::string hello = R"({"op":"agent-hello","protocol":1})";
    if (fs::exists(dir / "hello"))
        hello = read_text(dir / "hello");
    if (!send_all(fd.get(), hello + "\n"))
        fail("cannot write the hello");
    const auto reply = read_line(fd.get(), 30000);
    if (!reply)
        fail("no reply to the hello");
    std::ofstream(dir / "hello-reply") << *reply << "\n";
    if (!json::parse(*reply, nullptr, false).value("ok", false))
        return 1;
    std::mutex mutex;  // one line at a time into the log and onto the socket
    const int socket = fd.get();
    for (;;) {
        // The script is read once the next request has begun to arrive (the test may change it
        // until it sends); an early answer goes out once the id is read, and the rest of the
        // line follows.
        std::string start(1, '\0');
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, -1) != 1 || ::recv(socket, start.data(), 1, 0) != 1)
            break;
        const Timing early = timing_for("*", "");
        bool answered_early = false;
        if (early.mode == "early" && start != "\n") {
            const auto id = read_through_id(socket, start);
            if (id) {
                json reply = json::parse(early.argument, nullptr, false);
                reply["id"] = *id;
                std::lock_guard held(mutex);
                (void)send_all(socket, reply.dump() + "\n");
                answered_early = true;
            } else if (start.back() != '\n') {
                break;
            }
        }
        std::optional<std::string> line;
        if (!start.empty() && start.back() == '\n') {
            start.pop_back();
            line = start;
        } else if (auto rest = read_line(socket)) {
            line = start + *rest;
        } else {
            break;
        }
        {
            std::lock_guard held(mutex);
            std::ofstream(dir / "requests", std::ios::app) << *line << "\n";
        }
        // Raw input after a device-key request goes back into `data`, as the agent does.
        json request = json::parse(*line, nullptr, false);
        if (request.is_object() && request.contains("input_len")) {
            std::string raw(request.value("input_len", std::size_t{0}), '\0');
            std::size_t got = 0;
            while (got < raw.size()) {
                const ssize_t n = ::recv(socket, raw.data() + got, raw.size() - got, 0);
                if (n <= 0)
                    fail("raw input cut short");
                got += static_cast<std::size_t>(n);
            }
            request.erase("input_len");
            request["data"] = ct::base::base64url_encode(std::vector<std::uint8_t>(raw.begin(), raw.end()));
            *line = request.dump();
        }
        const std::string tag = request.is_object() ? request.value("id", json(0)).dump() + " " +
                                                          request.value("op", std::string()) + " " +
                                                          request.value("operation", std::string())
                                                    : std::string("?");
        if (answered_early) {
            std::lock_guard held(mutex);
            std::ofstream(dir / "timeline", std::ios::app) << "early " << tag << "\n";
            continue;
        }
        const Timing timing = request.is_object() ? timing_for(request.value("op", std::string()),
                                                               request.value("operation", std::string()))
                                                  : Timing{};
        // A held answer must not keep the next request from being read and logged.
        std::thread([socket, &mutex, &dir, line = *line, tag, timing] {
            {
                std::lock_guard held(mutex);
                std::ofstream(dir / "timeline", std::ios::app) << "start " << tag << "\n";
            }
            if (timing.mode == "never")
                return;
            if (timing.mode == "delay")
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(timing.argument.c_str())));
            const std::string reply = answer(line);
            std::lock_guard held(mutex);
            std::ofstream(dir / "timeline", std::ios::app) << "end " << tag << "\n";
            if (timing.mode == "cut")
                cut_off(socket, reply);
            (void)send_all(socket, reply);
        }).detach();
    }
    // Threads still holding an answer go with the process.
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "--launch";
    if (mode == "--serve")
        return serve();
    if (mode == "--launch")
        return exchange_first_line(R"({"op":"agent-launch","protocol":1})");
    if (mode == "--send" && argc > 2)
        return exchange_first_line(argv[2]);
    if (mode == "--send-helper" && argc > 2)
        return exchange_first_line(argv[2], true);
    fail("usage: ct-fake-agent [--serve | --launch | --send LINE | --send-helper LINE]");
}
