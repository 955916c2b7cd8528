/*
 * Decides from the arguments whether to launch, checks the user, then repeats one connect-and-ask
 * exchange until a final reply arrives. Help, usage errors and user refusals leave before the
 * first connection attempt. Connection errors, exchange errors and non-final replies all lead to
 * the same pause and another attempt.
 */
#include "ct-agent/launch_mode.hpp"

#include "ct-agent/agent_frame.hpp"
#include "ct-agent/agent_link.hpp"
#include "ct-agent/agent_protocol.hpp"
#include "ct-agent/command_line.hpp"

namespace ct::agent {
namespace asio = boost::asio;
using base::json::JsonBox;

asio::awaitable<base::Result<JsonBox>> exchange_agent_launch(platform::PipeConnection& connection) {
    co_return co_await exchange_first_line(connection, kLaunchLine, kLaunchLimit, kLaunchFrameTexts);
}

asio::awaitable<ModeEnd> run_launch_mode(const std::vector<std::string>& args, const LaunchOptions& options) {
    switch (agent_mode(args)) {
        case AgentMode::help:
            co_return ModeEnd{0, kHelpText, {}};
        case AgentMode::usage:
        case AgentMode::serve:
            co_return ModeEnd{2, {}, kUsageText};
        case AgentMode::launch:
            break;
    }

    const IdentitySource identity = identity_or_own(options.identity);
    const CheckedUser user = check_agent_user(identity());
    if (user.check == UserCheck::unidentified)
        co_return ModeEnd{1, {}, kCannotIdentifyUser};
    if (user.check == UserCheck::refused)
        co_return ModeEnd{1, {}, kNotInteractiveUser};

    const platform::PipeConnector connect = options.connect ? options.connect : agent_socket_connector();
    const std::shared_ptr<AgentClock> clock = options.clock ? options.clock : system_clock();
    std::chrono::nanoseconds delay = kFirstBackoff;
    for (;;) {
        {
            // The connection lives in this inner block, so it is closed before the pause below
            // rather than held open while sleeping.
            auto connection = co_await connect();
            if (connection) {
                const auto reply = co_await exchange_agent_launch(*connection);
                // A final reply ends with status 0 and no output, whether it accepted or refused.
                if (reply && launch_reply_is_final(**reply))
                    co_return ModeEnd{};
            }
        }
        co_await clock->sleep_for(delay);
        delay = next_backoff(delay);
    }
}

}  // namespace ct::agent
