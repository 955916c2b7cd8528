#include "ct-cli/run_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/display_text.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/random.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/utf.hpp"
#include "ct-cli/os/child_process.hpp"
#include "ct-cli/remote/entry.hpp"
#include "ct-i18n/language.hpp"
#include "ct-ipc/records.hpp"
#include "ct-platform/identity.hpp"
#include "ct-proxy/session_proxy_gateway.hpp"

extern char** environ;

namespace ct::cli {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using base::Error;
using base::Result;
using base::json::Json;
using base::json::JsonBox;

namespace {

using ct::async::use_tuple;
constexpr std::string_view kUsage =
    "Usage: corsanth run --inject <type/name> [--inject <type/name>] -- <command> [args]";
constexpr std::string_view kAuthPurpose = "Run a child with explicit Corsanth HTTPS credential bindings";
constexpr std::string_view kBindingPurpose = "Open an explicit HTTPS proxy binding for the child process";
constexpr std::uint32_t kRunProtocol = 4;

// Removes the CA folder once it exists, whatever the outcome.
class FolderRemoval {
  public:
    explicit FolderRemoval(fs::path folder) : folder_(std::move(folder)) {}
    FolderRemoval(const FolderRemoval&) = delete;
    FolderRemoval& operator=(const FolderRemoval&) = delete;
    ~FolderRemoval() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

  private:
    fs::path folder_;
};

template <typename F>
class AtExit {
  public:
    explicit AtExit(F f) : f_(std::move(f)) {}
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;
    ~AtExit() { f_(); }

  private:
    F f_;
};

Result<std::string> current_directory_text() {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    // The helper reads JSON text: bytes that are not UTF-8 would reach it altered.
    if (error || !base::is_valid_utf8(cwd.native()))
        return command_error("Cannot determine the current directory");
    return cwd.native();
}

// The handshake on a fresh connection: the AuthMessage, then the ready reply within the limit.
asio::awaitable<Result<std::unique_ptr<HelperReader>>> open_helper_session(const RunOptions& options,
                                                                           const std::string& session_id) {
    auto connection = co_await platform::open_connection(options.connect);
    if (!connection)
        co_return command_error("Cannot verify the helper service");
    auto reader = std::make_unique<HelperReader>(std::move(*connection));

    ipc::AuthMessage message;
    message.op = "auth";
    message.purpose = std::string(kAuthPurpose);
    message.lang = i18n::current_language() == i18n::Language::chinese ? "zh" : "en";
    auto cwd = current_directory_text();
    if (!cwd)
        co_return std::move(cwd).error();
    message.cwd = std::move(*cwd);
    message.ppid = 0;
    message.session = session_id;
    message.client = "corsanth-run";
    base::json::String line = base::json::write_compact(ipc::serialize_auth_message(message));
    line.push_back('\n');
    auto [write_error, written] =
        co_await asio::async_write(reader->socket(), asio::buffer(line.data(), line.size()), use_tuple);
    if (write_error || written == 0)
        co_return command_error("Cannot authenticate to the helper");

    asio::steady_timer timer(co_await asio::this_coro::executor, options.limits.handshake);
    auto outcome = co_await (read_reply_line(*reader) || timer.async_wait(use_tuple));
    if (outcome.index() == 1)
        co_return command_error("Helper authentication timed out");
    auto& reply = std::get<0>(outcome);
    if (!reply)
        co_return std::move(reply).error();
    const Json* ready = base::json::find_member(reply->get(), "ready");
    const Json* protocol = base::json::find_member(reply->get(), "protocol");
    if (!ready || !ready->is_boolean() || !ready->get<bool>() || !protocol || !protocol->is_number_unsigned() ||
        protocol->get<std::uint64_t>() != kRunProtocol)
        co_return command_error("Helper authentication failed; check the local approval prompt");
    co_return reader;
}

// What the bindings gave: one entry per host, the host set, the key placeholders' names.
struct CollectedBindings {
    std::vector<proxy::ProxyBinding> bindings;
    std::set<std::string, std::less<>> hosts;
    std::vector<std::string> template_variables;
};

// A path as one word the owner can paste into a shell: as it is when it holds only the
// characters a path usually does, else single-quoted.
std::string shell_word(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
    });
    if (plain)
        return text;
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The refusal of a binding: the fixed first line, which callers may match, then the helper's
// status with its next steps, so that the owner learns whether to pair a device, approve
// again or look elsewhere.
std::string unauthorized_binding_text(const Json& reply, std::string_view status) {
    std::string reason;
    if (const auto next_steps = base::json::text_member(reply, "next_steps"))
        reason = std::string(*next_steps);
    else if (status == "no_approver")
        reason = "no approval device can be reached: pair one with corsanth pair";
    else if (status == "approval_denied")
        reason = "the owner denied this binding";
    else if (status == "approval_expired")
        reason = "the approval expired without a decision";
    else if (status == "approval_cancelled")
        reason = "the approval was cancelled";
    std::string line(status);
    if (!reason.empty())
        line += ": " + reason;
    return "Gateway approval did not authorize this binding\n" +
           base::escape_display_text(line, base::LineFeeds::escape);
}

// The binding result of one requested binding: the gatewayOpen reply, or the reply of a
// proxyWait while the owner's approval is pending (at most nine of them).
asio::awaitable<Result<JsonBox>> open_binding(HelperControlClient& client, Console& console,
                                              const std::pair<std::string, std::string>& requested) {
    Json params = Json::object();
    params["type"] = requested.first;
    params["name"] = requested.second;
    params["purpose"] = std::string(kBindingPurpose);
    params["runtime_budget_s"] = 70;
    params["wait_in_call_ms"] = 60000;
    auto reply = co_await client.request("gatewayOpen", params);
    for (int examined = 1;; ++examined) {
        if (!reply)
            co_return std::move(reply).error();
        Json& value = reply->get();
        const auto status = base::json::text_member(value, "status");
        if (!status)
            co_return std::move(*reply);
        if (*status == "ok") {
            const auto found = value.find("result");
            if (!value.is_object() || found == value.end())
                co_return command_error("Missing gateway result");
            co_return JsonBox(std::move(*found));
        }
        if (*status != "approval_pending" && *status != "still_pending")
            co_return command_error(unauthorized_binding_text(value, *status));
        const auto approval_id = base::json::text_member(value, "approval_id");
        if (!approval_id)
            co_return command_error("Missing approval ID");
        if (examined == kMaxGatewayExaminations)
            co_return command_error("Gateway approval is still pending; the child has not started");
        (void)console.write_err(i18n::pick_text("正在等待网关审批…", "Waiting for gateway approval…") + "\n");
        Json wait = Json::object();
        wait["approval_id"] = *approval_id;
        reply = co_await client.request("proxyWait", wait);
    }
}

// Adds one binding result to what was collected.
base::Status take_binding(const std::pair<std::string, std::string>& requested, const Json& result,
                          CollectedBindings& collected) {
    const auto base_url = base::json::text_member(result, "base");
    if (!base_url)
        return command_error("Missing gateway address");
    const auto token = base::json::text_member(result, "token");
    if (!token)
        return command_error("Missing gateway token");
    const auto template_name = base::json::text_member(result, "template");
    if (template_name == std::optional<std::string_view>("openai"))
        collected.template_variables.emplace_back("OPENAI_API_KEY");
    else if (template_name == std::optional<std::string_view>("anthropic"))
        collected.template_variables.emplace_back("ANTHROPIC_API_KEY");
    const Json* hosts = base::json::find_member(result, "allowed_hosts");
    if (!hosts || !hosts->is_array())
        return command_error("Missing gateway hosts");
    for (const Json& host : *hosts) {
        if (!host.is_string())
            return command_error("Invalid gateway host");
        const std::string name = base::json::to_std(host.get_ref<const base::json::String&>());
        if (collected.hosts.contains(name))
            return command_error("Two credentials cannot bind the same host");
        collected.hosts.insert(name);
        collected.bindings.push_back(proxy::ProxyBinding{requested.first, requested.second, name,
                                                         std::string(*base_url), base::SecretString(*token)});
    }
    return {};
}

// One approval notice as a line on standard error; whether the line was written.
bool show_notice(const std::string& label, Console& console) {
    static std::mutex error_stream;
    const std::string shown = sanitize_notice_label(label);
    const std::string line =
        i18n::pick_text("Corsanth: 等待 " + shown + " 审批", "Corsanth: waiting for approval on " + shown) + "\n";
    std::lock_guard lock(error_stream);
    return console.write_err(line).ok();
}

// Waits for the child's exit while showing the helper's approval notices; an error when the
// wait failed (a notice line that could not be written included). When both are ready, a
// coin decides which is taken first on each pass, so a stream of notices cannot hold up the
// exit, nor an exit swallow every notice still waiting.
asio::awaitable<Result<int>> wait_for_child(os::ChildProcess& child, NoticeChannel& notices, Console& console) {
    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution exit_first;
    for (;;) {
        std::optional<std::string> label;
        if (exit_first(random)) {
            if (auto status = child.exited())
                co_return std::move(*status);
        } else {
            label = notices.try_next();
        }
        if (!label) {
            auto next = co_await (notices.next() || child.wait());
            if (next.index() == 1)
                co_return std::move(std::get<1>(next));
            label = std::move(std::get<0>(next));
            // The channel is closed: only the exit is left to wait for.
            if (!label)
                co_return co_await child.wait();
        }
        if (!show_notice(*label, console))
            co_return command_error("notice");
    }
}

}  // namespace

std::string elevated_run_text() {
    const fs::path& root = base::paths::root();
    std::string command;
    if (root != fs::path("/"))
        command = "CORSANTH_ROOT=" + shell_word(root.string()) + " ";
    command += shell_word(base::paths::cli_program().string());
    return "Run corsanth run from an unelevated terminal\nStart it as your own user, without sudo: " +
           base::escape_display_text(command, base::LineFeeds::escape) +
           " run --inject <type/name> -- <command> [args]";
}

Result<RunArgs> read_run_words(const std::vector<std::string>& words) {
    const auto separator = std::find(words.begin(), words.end(), "--");
    if (separator == words.end())
        return command_error(kUsage);
    RunArgs args;
    for (auto word = words.begin(); word != separator; word += 2) {
        if (*word != "--inject")
            return command_error("Unknown run option");
        if (std::next(word) == separator)
            return command_error("--inject requires type/name");
        const std::string& value = *std::next(word);
        const std::size_t slash = value.find('/');
        // The binding goes to the helper as JSON text: bytes that are not UTF-8 would reach it
        // repaired, naming a credential the owner never typed.
        if (!base::is_valid_utf8(value) || slash == std::string::npos || slash == 0 || slash + 1 == value.size() ||
            value.find('/', slash + 1) != std::string::npos)
            return command_error("--inject requires type/name");
        std::pair<std::string, std::string> pair{value.substr(0, slash), value.substr(slash + 1)};
        if (std::find(args.bindings.begin(), args.bindings.end(), pair) != args.bindings.end())
            return command_error("Duplicate credential binding");
        args.bindings.push_back(std::move(pair));
    }
    args.command.assign(std::next(separator), words.end());
    if (args.bindings.empty() || args.bindings.size() > kMaxRunBindings || args.command.empty())
        return command_error("A command and 1\u201316 explicit credential bindings are required");
    return args;
}

Result<int> parse_run_args(const std::vector<std::string>& words, Console& console) {
    auto args = read_run_words(words);
    if (!args)
        return std::move(args).error();
    const auto installed = running_installed_cli();
    if (!installed.ok())
        return command_error("Cannot determine the CLI path");
    if (!*installed)
        return command_error("Run this command through the installed corsanth CLI");
    const auto identity = platform::query_own_identity();
    if (!identity || identity->elevated)
        return command_error(elevated_run_text());
    return run_on_runtime(*args, console, RunOptions{});
}

Result<int> run_on_runtime(const RunArgs& args, Console& console, const RunOptions& options) {
    const unsigned threads = std::max(2U, std::thread::hardware_concurrency());
    std::optional<asio::io_context> runtime;
    try {
        runtime.emplace(static_cast<int>(threads));
    } catch (const std::exception&) {
        return command_error("Cannot start the proxy runtime");
    }
    auto work = asio::make_work_guard(*runtime);
    // The session proxy's connections on one thread of their own: a request through the proxy
    // waits on several sockets in turn, and on a runtime of several threads each wait ends on
    // whichever thread polls at that moment, which first wakes another thread to poll in its
    // place; the connection's state then moves between cores at every wait. On one thread the
    // wait ends where it began, as a thread blocked in a read would. Declared after the runtime
    // so that it goes first: what its unfinished tasks hold may belong to the runtime.
    std::optional<asio::io_context> proxy_lane;
    try {
        proxy_lane.emplace(1);
    } catch (const std::exception&) {
        return command_error("Cannot start the proxy runtime");
    }
    auto lane_work = asio::make_work_guard(*proxy_lane);
    std::thread lane_thread;
    try {
        lane_thread = std::thread([&proxy_lane] { proxy_lane->run(); });
    } catch (const std::system_error&) {
        return command_error("Cannot start the proxy runtime");
    }
    RunOptions run_options = options;
    run_options.proxy_executor = proxy_lane->get_executor();
    std::promise<Result<int>> promise;
    auto outcome = promise.get_future();
    asio::co_spawn(
        *runtime,
        [&]() -> asio::awaitable<void> { promise.set_value(co_await run_command(args, console, run_options)); },
        [&promise](const std::exception_ptr& thrown) {
            if (thrown)
                promise.set_value(command_error("Cannot run the child process"));
        });
    std::vector<std::thread> workers;
    try {
        for (unsigned i = 0; i < threads; ++i)
            workers.emplace_back([&runtime] { runtime->run(); });
    } catch (const std::system_error&) {
        if (workers.empty()) {
            lane_work.reset();
            proxy_lane->stop();
            lane_thread.join();
            return command_error("Cannot start the proxy runtime");
        }
    }
    Result<int> result = outcome.get();
    work.reset();
    runtime->stop();
    for (std::thread& worker : workers)
        worker.join();
    lane_work.reset();
    proxy_lane->stop();
    lane_thread.join();
    return result;
}

asio::awaitable<Result<int>> run_command(const RunArgs& args, Console& console, const RunOptions& options) {
    const auto executor = co_await asio::this_coro::executor;
    // Session with the helper.
    auto random = base::random_bytes(16);
    if (!random)
        co_return command_error("Cannot create the proxy session");
    const std::string session_id = "run-" + base::to_hex(*random);
    auto notices = std::make_shared<NoticeChannel>(executor);
    AtExit close_notices([&notices] { notices->close(); });
    auto reader = co_await open_helper_session(options, session_id);
    if (!reader)
        co_return std::move(reader).error();
    auto started = HelperControlClient::start(executor, std::move(*reader), notices, options.limits.control_request);
    if (!started)
        co_return std::move(started).error();
    const std::shared_ptr<HelperControlClient> client = std::move(*started);
    // Ends the reader; the helper sees the session close once the last share goes.
    AtExit shut_down([&client] { client->shut_down(); });

    // Proxy CA.
    fs::path ca_folder;
    {
        const Json no_params = Json::object();
        auto certificate = co_await client->request("proxyCertificate", no_params);
        if (!certificate)
            co_return std::move(certificate).error();
        const auto text = base::json::text_member(certificate->get(), "certificate");
        if (!text || text->size() > kMaxProxyCaBytes)
            co_return command_error("Invalid proxy CA certificate");
        auto written = write_proxy_ca_file(options.temporary_folder, session_id, *text, options.bundle_candidates);
        if (!written)
            co_return std::move(written).error();
        ca_folder = std::move(*written);
    }
    FolderRemoval remove_ca_folder(ca_folder);

    // Bindings.
    CollectedBindings collected;
    for (const auto& requested : args.bindings) {
        auto result = co_await open_binding(*client, console, requested);
        if (!result)
            co_return std::move(result).error();
        if (auto taken = take_binding(requested, result->get(), collected); !taken.ok())
            co_return std::move(taken).error();
    }

    // Proxy and child.
    auto backend = proxy::validate_proxy_bindings(std::move(collected.bindings), client,
                                                  options.limits.proxy.gateway_request);
    if (!backend)
        co_return std::move(backend).error();
    const bool own_thread = static_cast<bool>(options.proxy_executor);
    auto proxy = proxy::start_session_proxy(own_thread ? options.proxy_executor : executor, std::move(*backend),
                                            std::move(collected.hosts), options.limits.proxy,
                                            own_thread ? proxy::ProxyRuntime::one_thread
                                                       : proxy::ProxyRuntime::several_threads);
    if (!proxy)
        co_return std::move(proxy).error();
    std::optional<proxy::SessionProxy> running_proxy(std::move(*proxy));
    const auto environment = child_environment(environ, collected.template_variables,
                                               proxy_url(running_proxy->token(), running_proxy->port()),
                                               ca_folder / "ca.pem");
    Result<int> exit = command_error("Cannot run the child process");
    {
        os::RunSignals signals;
        auto child = os::ChildProcess::start(executor, args.command, environment, &signals);
        if (!child)
            co_return std::move(child).error();
        exit = co_await wait_for_child(*child, *notices, console);
        signals.set_child(0);
        // In this order: the notices go, the child is released (killed when the wait
        // failed), and the proxy stops while its runtime still runs.
        notices->close();
    }
    running_proxy.reset();
    if (!exit)
        co_return command_error("Cannot run the child process");
    co_return *exit;
}

}  // namespace ct::cli
