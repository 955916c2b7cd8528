// What the tool-body tests share: a router over a session on the scripted helper, the
// helper's scripted answers, and HOME pointed at a fresh folder for the private run files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/router.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/unlock.hpp"
#include "fake_helper.hpp"
#include "session_support.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

namespace fs = std::filesystem;
using ct::mcp::call_tool;
using ct::mcp::JsonBox;
using ct::mcp::McpHandler;
using ct::mcp::Session;
using ct::mcp::ToolCallContext;
namespace layer = ct::mcp::layer;

inline ScriptedAnswers answers(std::map<std::string, std::vector<nlohmann::json>> by_op) {
    ScriptedAnswers scripted;
    for (auto& [op, list] : by_op)
        scripted.by_op[op] = std::deque<nlohmann::json>(list.begin(), list.end());
    return scripted;
}
// A request's params without the members the session adds to gated operations for approvals.
inline nlohmann::json without_approval_keys(nlohmann::json params) {
    for (const char* added : {"agent", "frontend", "runtime_budget_s", "wait_in_call_ms"})
        params.erase(added);
    return params;
}

inline nlohmann::json result(nlohmann::json value) { return nlohmann::json{{"result", std::move(value)}}; }
inline nlohmann::json failure(std::string text) { return nlohmann::json{{"error", std::move(text)}}; }

struct Answered {
    std::string text;
    bool is_error = false;
};

// A router over a session on the scripted helper; the owner's dialog answers `confirm` and
// records each message.
struct ToolBench {
    explicit ToolBench(std::vector<FakeHelper::Script> scripts) : helper(std::move(scripts)) {
        ct::i18n::set_language("en");
        session = ct::test::approval_session(helper.endpoint());
        auto built = ct::mcp::build_tool_router(session);
        EXPECT_TRUE(built.ok());
        handler = std::move(*built);
        handler->confirm = [this](std::string_view message, std::string_view label) {
            dialogs.push_back(std::string(message) + "|" + std::string(label));
            return confirm;
        };
    }
    ~ToolBench() {
        ct::mcp::lock_session(*session);
        helper.stop();
    }

    Answered call(const std::string& name, std::string_view arguments = "{}") {
        std::optional<JsonBox> args(JsonBox(parsed(arguments)));
        ToolCallContext context{name, args, std::nullopt};
        auto outcome = run_on(io, call_tool(handler, name, args, &context));
        pending = context.pending.take();
        const auto* result = std::get_if<layer::ToolResult>(&outcome);
        if (result == nullptr)
            return {"not a tool result", true};
        const Json& value = *result->value;
        const auto& item = value["content"][0];
        return {ct::base::json::to_std(item["text"].get<ct::base::json::String>()), value["isError"].get<bool>()};
    }
    // The requests after the hand-shake and the budget fetch, without their ids.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const std::string& line : helper.lines(0)) {
            auto request = nlohmann::json::parse(line);
            if (!request.contains("op") || request["op"] == "remote.status" || request["op"] == "auth")
                continue;
            out.push_back(request["op"].get<std::string>() + " " + request["params"].dump());
        }
        return out;
    }
    // The params of each request of `op`, without the members the session adds for approvals.
    std::vector<nlohmann::json> sent(const std::string& op) {
        std::vector<nlohmann::json> out;
        for (const std::string& line : helper.lines(0)) {
            const nlohmann::json request = nlohmann::json::parse(line);
            if (request.value("op", "") != op)
                continue;
            out.push_back(without_approval_keys(request["params"]));
        }
        return out;
    }

    asio::io_context io;
    FakeHelper helper;
    std::shared_ptr<Session> session;
    std::shared_ptr<McpHandler> handler;
    bool confirm = true;
    std::vector<std::string> dialogs;
    std::optional<ct::mcp::PendingToolCall> pending;  // what the last call left in its pending slot
};

// HOME pointed at a fresh folder for the test's length; the permission taken back after.
class TempHome {
  public:
    TempHome() {
        if (const char* old = std::getenv("HOME"))
            old_ = old;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~TempHome() {
        ct::mcp::remove_private_run_files();
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    fs::path path() const { return dir_.path(); }
    fs::path run() const { return dir_.path() / ".corsanth" / "run"; }

  private:
    ct::test::TempDir dir_{"ct-home"};
    std::optional<std::string> old_;
};

}  // namespace ct::test
