// A relay job as the helper queues it and the relay client runs it: the job's identity, the
// relay it runs against, the device whose session it runs under, and one of eleven commands
// with its params record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ct-records/account_recovery.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/device.hpp"
#include "ct-records/pairing.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay_bodies.hpp"

namespace ct::records {

// The ops in their declared order; the index of RelayControlCommand::params.
enum class RelayControlOp : std::uint8_t {
    authenticate,
    register_device,
    recover_account,
    pair_start,
    pair_complete,
    pair_finish,
    messages,
    ack,
    challenge,
    pending,
    delete_device,
};
CT_RECORDS_ENUM_TEXTS(RelayControlOp, false, "authenticate", "register", "recover_account", "pair_start",
                      "pair_complete", "pair_finish", "messages", "ack", "challenge", "pending", "delete_device");

// {"op":…,"params":…} in either order and nothing else. "pending" takes no params (absent or
// null); every other op's params are read by its record.
struct RelayControlCommand {
    using Params = std::variant<DeviceRecord, DeviceRegistration, RecoverAccountRequest, PairStartRequest,
                                PairCompleteRequest, PairFinishRequest, SendMessagesRequest, AckMessagesRequest,
                                ChallengeRequest, std::monostate, DeleteDevice>;
    Params params;

    RelayControlOp op() const noexcept { return static_cast<RelayControlOp>(params.index()); }
    bool operator==(const RelayControlCommand&) const = default;
};

// {"id","relay_url","command"} required, "device_id" text, null or absent (null is absent);
// any other key refused. A decoded job owns all its texts.
struct RelayControlJob {
    std::string id;
    std::string relay_url;
    std::optional<std::string> device_id;
    RelayControlCommand command;

    bool operator==(const RelayControlJob&) const = default;
};

Result<RelayControlCommand> read_relay_control_command(const Json& v, const ReadContext& ctx);
Result<RelayControlJob> read_relay_control_job(const Json& v, const ReadContext& ctx);

// Written as {"op":…,"params":…} ("pending" as {"op":"pending"} alone), each params record by
// its own writer. The value form is the compact text read back, so the two never differ.
template <>
struct Codec<RelayControlCommand> {
    static Result<RelayControlCommand> read(const Json& v, const ReadContext& ctx) {
        return read_relay_control_command(v, ctx);
    }
    static Json to_value(const RelayControlCommand& c);
    static void write(const RelayControlCommand& c, CompactWriter& w);
};

// Written as {"id","relay_url","device_id","command"}, `device_id` null when there is none.
template <>
struct Codec<RelayControlJob> {
    static Result<RelayControlJob> read(const Json& v, const ReadContext& ctx) {
        return read_relay_control_job(v, ctx);
    }
    static Json to_value(const RelayControlJob& job);
    static void write(const RelayControlJob& job, CompactWriter& w);
};

}  // namespace ct::records
