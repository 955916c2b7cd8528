#include "ct-mcp/tools/groups.hpp"

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"

namespace ct::mcp {

std::vector<ToolEntry> approval_tools() {
    // The body comes with the approval waits of the tool-call frame; until then the call's
    // arguments are read and the not-available result answers.
    ToolRoute route = route_for<WaitArgs>([](const ToolCall&, WaitArgs) -> boost::asio::awaitable<ToolOutcome> {
        co_return not_available_result();
    });
    std::vector<ToolEntry> tools;
    tools.push_back(ToolEntry{"credential_wait_approval",
                              ct::i18n::pick_text(
                                  "等待一条待批准的 Corsanth 请求。批准后直接返回该请求的执行结果；不要重复发起原请求。每次只等一个 approval_id；还未决定时可以继续其他工作或再调用本工具。",
                                  "Wait for one pending Corsanth approval. After approval, return the original request's execution result directly; do not repeat the original request. Wait for one approval_id at a time; while pending, continue other work or call this tool again."),
                              JsonBox(args_schema<WaitArgs>()), std::nullopt, std::move(route)});
    return tools;
}

}  // namespace ct::mcp
