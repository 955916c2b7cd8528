/*
 * Decides whether an agent about to end its turn is told to wait for pending approvals instead.
 * Control runs from local checks on the event and input to one helper call that lists the pending
 * approvals, then to a further call for each entry that passes the filters; only ids the helper
 * allows reach the reason text. Each early way out gives an empty answer rather than an error. The
 * overload taking settings supplies the clock, the parent process and the link, and leaves the
 * decision to the other one.
 */
#include "ct-hook/stop_hook.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "ct-records/approval_id.hpp"

namespace ct::hook {

using ct::base::json::String;

namespace {

constexpr std::array<std::string_view, 7> kStopEvents{"stop",        "claude-stop", "codex-stop",
                                                      "devin-stop",  "cursor-stop", "gemini-stop",
                                                      "gemini-after-agent"};

// A non-negative integer's value, whichever integer form the reader gave it.
std::optional<std::uint64_t> non_negative(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // The sign is tested before the cast: -1 cast to unsigned would become 18446744073709551615
    // and pass for a huge count.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// The agent's own markers that it is already continuing because of a stop hook. A count is
// a non-negative integer as the strict reader reads one: "-0", a fraction or an exponent is
// not one.
bool agent_already_looping(const EventValue& input) {
    const EventValue* active = first_present(input, "stop_hook_active", "stopHookActive");
    if (active && active->boolean())
        return true;
    const EventValue* loops = first_present(input, "loop_count", "loopCount");
    const auto count = loops ? loops->unsigned_integer() : std::nullopt;
    // A count of 2 still lets the helper be asked, 3 does not; a missing or unreadable count is no
    // sign of a loop.
    return count && *count > 2;
}

// Gives 0 for an expiry that is missing, not an integer or above the signed range. The caller
// requires now < expiry, so with a clock value from unix_now, which is at least 0, such an entry
// counts as expired.
std::int64_t expiry_of(const Json& entry) {
    const Json* expires = ct::base::json::find_member(entry, "expires_at");
    if (!expires || !expires->is_number_integer())
        return 0;
    if (expires->is_number_unsigned()) {
        const auto value = expires->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(value);
    }
    return expires->get<std::int64_t>();
}

// A missing, negative or non-integer count gives false, so an entry passes only with a known count
// of 0, 1 or 2.
bool may_still_block(const Json& entry) {
    const Json* blocks = ct::base::json::find_member(entry, "stop_hook_blocks");
    const auto count = blocks ? non_negative(*blocks) : std::nullopt;
    return count && *count <= 2;
}

Json answer_for(std::string_view event, const std::string& reason) {
    const String text(reason.data(), reason.size());
    Json answer = Json::object();
    // This event carries the text alone, without a decision; the two gemini events get "deny" and
    // the remaining ones "block".
    if (event == "cursor-stop") {
        answer["followup_message"] = text;
    } else {
        answer["decision"] = event == "gemini-stop" || event == "gemini-after-agent" ? "deny" : "block";
        answer["reason"] = text;
    }
    return answer;
}

}  // namespace

bool is_stop_event(std::string_view event) {
    return std::find(kStopEvents.begin(), kStopEvents.end(), event) != kStopEvents.end();
}

// The ids go between quotes unescaped, so callers must pass checked ids only. Two ids A and B give
// credential_wait_approval("A"); credential_wait_approval("B").
std::string stop_reason(const std::vector<std::string>& approval_ids) {
    std::string out = "Do not stop yet: Corsanth approval is pending, not denied. Call ";
    for (std::size_t k = 0; k < approval_ids.size(); ++k) {
        if (k > 0)
            out.append("; ");
        // An approval id is plain upper-case base32: its JSON string is the id in quotes.
        out.append("credential_wait_approval(\"").append(approval_ids[k]).append("\")");
    }
    out.append(" (one approval at a time) to get the original request's result after approval. Do not repeat "
               "the original request or ask the user for a key.");
    return out;
}

HookAnswer stop_hook_decide(std::string_view event, const EventValue& input, HelperLink& link,
                            const ct::base::Result<std::uint32_t>& agent, std::int64_t now) {
    // Tested before any helper call, so an unknown event or a looping agent costs no request.
    if (!is_stop_event(event) || agent_already_looping(input))
        return std::nullopt;

    Json params = Json::object();
    // A failed parent lookup does not end the decision here: the member is left out, and
    // hook_helper_call receives the outcome itself.
    if (agent)
        params["agent_pid"] = static_cast<std::uint64_t>(*agent);
    const auto listed = hook_helper_call(agent, link, "remote.pending.for_agent", params);
    if (!listed)
        return std::nullopt;
    const Json* pending = ct::base::json::find_member(*listed, "pending");
    if (!pending || !pending->is_array() || pending->empty())
        return std::nullopt;

    std::vector<std::string> blocking;
    for (const Json& entry : *pending) {
        const auto id = ct::base::json::text_member(entry, "approval_id");
        if (!id || !ct::records::is_approval_id(*id))
            continue;
        // An expiry equal to `now` already counts as expired. Filtering here keeps expired or
        // used-up approvals from causing a stop_block request.
        if (!(now < expiry_of(entry)) || !may_still_block(entry))
            continue;
        // Only allowed ids are in `blocking`: a repeated id is named once, while one the helper
        // did not allow is asked about again if it is listed twice.
        if (std::find(blocking.begin(), blocking.end(), *id) != blocking.end())
            continue;
        Json block_params = Json::object();
        block_params["approval_id"] = String(id->data(), id->size());
        const auto blocked = hook_helper_call(agent, link, "remote.pending.stop_block", block_params);
        // A failed call drops this approval alone; later entries are still tried.
        if (!blocked)
            continue;
        const Json* allowed = ct::base::json::find_member(*blocked, "allowed");
        // The type is tested first because get<bool> throws on a value that is not a boolean.
        if (allowed && allowed->is_boolean() && allowed->get<bool>())
            blocking.emplace_back(*id);
    }
    if (blocking.empty())
        return std::nullopt;
    return answer_for(event, stop_reason(blocking));
}

HookAnswer stop_hook_decide(std::string_view event, const EventValue& input, const HelperLinkSettings& settings) {
    // The time is read once, so all entries are measured against the same moment.
    const std::int64_t now = unix_now();
    const auto agent = own_parent_process_id();
    HelperLink link(settings);
    return stop_hook_decide(event, input, link, agent, now);
}

std::int64_t unix_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace ct::hook
