/*
 * Turns one line of JSON into a call on the relay and the outcome back into one line, and writes
 * recorded requests out in the same form. run_relay_command scans the line, wraps its members in a
 * CommandLine, picks the command by `op` and passes nested objects on as their exact text. Its
 * returns all go through command_answer, so a line that cannot be read as a command is answered
 * too.
 */
#include "support/test_relay_commands.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "ct-base/json.hpp"
#include "ct-relay-client/records/json_spans.hpp"

namespace ct::test {

namespace {

using ct::base::json::OrderedJson;
using ct::relay_client::JsonKind;
using ct::relay_client::JsonSpan;

// An unset `op` becomes a null `command`. `error` is written on failure only, so a success is just
// {"command":"push_envelope","ok":true}.
std::string command_answer(const std::optional<std::string>& op, const ct::base::Status& outcome) {
    OrderedJson answer = OrderedJson::object();
    answer["command"] = op ? OrderedJson(ct::base::json::text(*op)) : OrderedJson(nullptr);
    answer["ok"] = outcome.ok();
    if (!outcome.ok())
        answer["error"] = ct::base::json::text(outcome.error().message);
    return ct::base::json::to_std(ct::base::json::write_compact(answer));
}

// The command's members by name: texts decoded, objects as their exact text.
struct CommandLine {
    std::vector<ct::relay_client::JsonMember> members;

    // Searches in the order of the line, so the first of repeated names wins. The pointer is into
    // `members` and is good for as long as this CommandLine.
    const JsonSpan* find(std::string_view key) const {
        for (const auto& member : members)
            if (member.key == key)
                return &member.value;
        return nullptr;
    }
    // A member that is absent and one that cannot be decoded look the same to the caller, which
    // then names it among those needed.
    std::optional<std::string> text(std::string_view key) const {
        const JsonSpan* value = find(key);
        if (!value)
            return std::nullopt;
        auto decoded = ct::relay_client::span_text(*value);
        return decoded ? std::optional(std::move(*decoded)) : std::nullopt;
    }
    std::optional<std::string_view> object(std::string_view key) const {
        const JsonSpan* value = find(key);
        return value && value->kind == JsonKind::object ? std::optional(value->text) : std::nullopt;
    }
};

}  // namespace

std::string run_relay_command(TestRelay& relay, std::string_view line) {
    auto value = ct::relay_client::scan_json(line);
    if (!value || value->kind != JsonKind::object)
        return command_answer(std::nullopt, ct::base::Error::invalid("a command is one JSON object"));
    auto members = ct::relay_client::object_members(*value);
    if (!members)
        return command_answer(std::nullopt, ct::base::Error::invalid("a command is one JSON object"));
    const CommandLine command{std::move(*members)};
    const auto op = command.text("op");
    const auto device_id = command.text("device_id");
    if (op == "register_device") {
        const auto account_id = command.text("account_id");
        const auto dk_pub = command.object("dk_pub");
        if (!device_id || !account_id || !dk_pub)
            return command_answer(op, ct::base::Error::invalid("needs device_id, account_id and dk_pub"));
        return command_answer(op, relay.register_device(*device_id, *account_id, *dk_pub));
    }
    if (op == "push_envelope") {
        const auto envelope = command.object("envelope");
        if (!device_id || !envelope)
            return command_answer(op, ct::base::Error::invalid("needs device_id and envelope"));
        return command_answer(op, relay.push_envelope(*device_id, *envelope));
    }
    // Also reached when `op` is missing or not a text, since an empty optional equals no command
    // name.
    return command_answer(op, ct::base::Error::invalid("unknown command"));
}

std::string request_line(const TestRelay::Recorded& request) {
    OrderedJson line = OrderedJson::object();
    line["method"] = ct::base::json::text(request.method);
    line["target"] = ct::base::json::text(request.target);
    OrderedJson headers = OrderedJson::array();
    // An array of pairs keeps the received order and repeated header names, which an object keyed
    // by name would lose.
    for (const auto& [name, value] : request.headers)
        headers.push_back(OrderedJson::array({ct::base::json::text(name), ct::base::json::text(value)}));
    line["headers"] = std::move(headers);
    line["body"] = ct::base::json::text(request.body);
    return ct::base::json::to_std(ct::base::json::write_compact(line));
}

}  // namespace ct::test
