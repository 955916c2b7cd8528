// The owner's two answers that the helper asks through the agent: a yes/no confirmation
// and an authentication. Both hold the user's UI lock for the whole request, so they never
// reach the agent together with another dialog or hardware-key use of the same user, and
// both go through the Hello part store (hello_parts.hpp): a locked PIN answers no, or fails
// an authentication with the lock text, without asking the agent.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-platform/agent_registry.hpp"

namespace ct::platform {

// {"op":"confirm","message":…,"ok_label":…}, waiting up to 5 s for the agent and up to 130 s
// for its reply. The owner's answer when the agent gives one (`confirmed`, true only for the
// boolean true); an error when the owner was not asked or did not answer: no agent or a link
// error (its text), the agent's "owner dialog unavailable" and time-out replies (the texts
// below, with their codes), any other `ok` false reply or a payload. Every error is a no to
// the caller, but never reported as the owner's refusal.
boost::asio::awaitable<ct::base::Result<bool>> agent_confirm(AgentRegistry& registry, std::string user_key,
                                                             std::string message, std::string ok_label);

// {"op":"authenticate","reason":…,"cancel":"取消"/"Cancel"}, with the same waits. Success only
// for `outcome` "approved"; "denied" gives the authentication-failed text, a payload
// "unexpected agent reply payload", any other reply "malformed agent reply", and a link
// failure its own text. The unlock gate around it belongs to the caller.
boost::asio::awaitable<ct::base::Status> agent_authenticate(AgentRegistry& registry, std::string user_key,
                                                            std::string reason);

// The authentication-failed text of an agent that answered "denied", in the current language.
std::string agent_authentication_failed_text();

// The error of an agent's `ok` false reply. The agent's two replies for an owner it never
// reached get their codes (ct-ipc/owner_answers.hpp) and the texts the caller is shown: the
// owner's dialog could not be shown (the agent's log, forwarded into the helper's, says which
// program failed and why), or nobody answered it in time. Anything else stays as the agent
// wrote it.
ct::base::Error agent_reply_error(std::string_view text);

}  // namespace ct::platform
