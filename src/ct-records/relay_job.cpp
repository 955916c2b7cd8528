#include "ct-records/relay_job.hpp"

#include <array>
#include <type_traits>
#include <utility>

namespace ct::records {

namespace {

template <std::size_t I>
Result<RelayControlCommand> read_params_as(const Json& params, const ReadContext& ctx) {
    using T = std::variant_alternative_t<I, RelayControlCommand::Params>;
    if constexpr (std::is_same_v<T, std::monostate>) {
        return RelayControlCommand{RelayControlCommand::Params(std::in_place_index<I>)};  // "pending": no params
    } else {
        CT_ASSIGN_OR_RETURN(T record, Codec<T>::read(params, ctx));
        return RelayControlCommand{RelayControlCommand::Params(std::in_place_index<I>, std::move(record))};
    }
}

template <std::size_t... I>
Result<RelayControlCommand> read_command_params(RelayControlOp op, const Json& params, const ReadContext& ctx,
                                        std::index_sequence<I...>) {
    using Reader = Result<RelayControlCommand> (*)(const Json&, const ReadContext&);
    static constexpr Reader readers[] = {&read_params_as<I>...};
    return readers[static_cast<std::size_t>(op)](params, ctx);
}

// The value of each named key of an object, in the table's order; a key outside the table
// or one named twice refuses the object.
template <std::size_t N>
Result<std::array<const Json*, N>> named_members(const Json& v, const std::array<std::string_view, N>& names,
                                                 const ReadContext& ctx) {
    std::array<const Json*, N> found{};
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string_view key = detail::key_view(it.key());
        std::size_t i = 0;
        while (i < N && names[i] != key)
            ++i;
        if (i == N)
            return read_error::unknown_field(key, names);
        if (detail::key_repeated(ctx, v, key))
            return read_error::duplicate_field(key);
        found[i] = &it.value();
    }
    return found;
}

// The compact text as a value tree; a writer's own text always parses.
Json value_of_text(const ct::base::json::String& text) {
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace

void Codec<RelayControlCommand>::write(const RelayControlCommand& c, CompactWriter& w) {
    w.begin_object();
    w.key("op");
    Codec<RelayControlOp>::write(c.op(), w);
    std::visit(
        [&w](const auto& params) {
            using T = std::decay_t<decltype(params)>;
            if constexpr (!std::is_same_v<T, std::monostate>) {
                w.key("params");
                Codec<T>::write(params, w);
            }
        },
        c.params);
    w.end_object();
}

Json Codec<RelayControlCommand>::to_value(const RelayControlCommand& c) { return value_of_text(to_json(c)); }

void Codec<RelayControlJob>::write(const RelayControlJob& job, CompactWriter& w) {
    w.begin_object();
    w.key("id");
    w.string(job.id);
    w.key("relay_url");
    w.string(job.relay_url);
    w.key("device_id");
    if (job.device_id)
        w.string(*job.device_id);
    else
        w.null();
    w.key("command");
    Codec<RelayControlCommand>::write(job.command, w);
    w.end_object();
}

Json Codec<RelayControlJob>::to_value(const RelayControlJob& job) { return value_of_text(to_json(job)); }

Result<RelayControlCommand> read_relay_control_command(const Json& v, const ReadContext& ctx) {
    static constexpr std::array<std::string_view, 2> kNames = {"op", "params"};
    if (!v.is_object())
        return read_error::invalid_type(v, "struct RelayControlCommand");
    CT_ASSIGN_OR_RETURN(const auto members, named_members(v, kNames, ctx));
    const auto [op_value, params] = members;
    if (op_value == nullptr)
        return read_error::missing_field("op");
    CT_ASSIGN_OR_RETURN(const RelayControlOp op, Codec<RelayControlOp>::read(*op_value, ctx));
    if (op == RelayControlOp::pending) {
        if (params != nullptr && !params->is_null())
            return read_error::invalid_type(*params, "unit");
        constexpr auto kPending = static_cast<std::size_t>(RelayControlOp::pending);
        return RelayControlCommand{RelayControlCommand::Params(std::in_place_index<kPending>)};
    }
    if (params == nullptr)
        return read_error::missing_field("params");
    return read_command_params(op, *params, ctx, std::make_index_sequence<std::variant_size_v<RelayControlCommand::Params>>());
}

Result<RelayControlJob> read_relay_control_job(const Json& v, const ReadContext& ctx) {
    static constexpr std::array<std::string_view, 4> kNames = {"id", "relay_url", "device_id", "command"};
    if (!v.is_object())
        return read_error::invalid_type(v, "struct RelayControlJob");
    CT_ASSIGN_OR_RETURN(const auto members, named_members(v, kNames, ctx));
    const auto [id, relay_url, device_id, command] = members;
    RelayControlJob job;
    if (id == nullptr)
        return read_error::missing_field("id");
    CT_ASSIGN_OR_RETURN(job.id, Codec<std::string>::read(*id, ctx));
    if (relay_url == nullptr)
        return read_error::missing_field("relay_url");
    CT_ASSIGN_OR_RETURN(job.relay_url, Codec<std::string>::read(*relay_url, ctx));
    if (device_id != nullptr && !device_id->is_null()) {
        CT_ASSIGN_OR_RETURN(std::string device, Codec<std::string>::read(*device_id, ctx));
        job.device_id = std::move(device);
    }
    if (command == nullptr)
        return read_error::missing_field("command");
    CT_ASSIGN_OR_RETURN(job.command, read_relay_control_command(*command, ctx));
    return job;
}

}  // namespace ct::records
