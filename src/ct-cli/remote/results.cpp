#include "ct-cli/remote/results.hpp"

#include <nlohmann/json.hpp>

namespace ct::records {

// The member types of the results that are not records of their own.

template <>
struct Codec<std::filesystem::path> {
    // The path's bytes as text; bytes that are not UTF-8 leave the writer unfit, which fails
    // the line.
    static Json to_value(const std::filesystem::path& p) { return detail::text_value(p.native()); }
    static void write(const std::filesystem::path& p, CompactWriter& w) { w.string(p.native()); }
};

template <>
struct Codec<ct::vault::AuditHead> {
    static Json to_value(const ct::vault::AuditHead& head) { return ct::vault::audit_head_to_value(head); }
    static void write(const ct::vault::AuditHead& head, CompactWriter& w) {
        w.begin_object();
        w.key("seq");
        w.unsigned_integer(head.seq);
        w.key("hash");
        w.string(head.hash);
        w.end_object();
    }
};

template <>
struct Codec<ct::cli::RemoteCommandError> {
    static Json to_value(const ct::cli::RemoteCommandError& e) {
        Json out = Json::object();
        out["code"] = detail::text_value(e.code);
        out["message"] = detail::text_value(e.message);
        if (!e.completed_devices.empty())
            out["completed_devices"] = Codec<std::vector<std::string>>::to_value(e.completed_devices);
        return out;
    }
    static void write(const ct::cli::RemoteCommandError& e, CompactWriter& w) {
        w.begin_object();
        w.key("code");
        w.string(e.code);
        w.key("message");
        w.string(e.message);
        if (!e.completed_devices.empty()) {
            w.key("completed_devices");
            Codec<std::vector<std::string>>::write(e.completed_devices, w);
        }
        w.end_object();
    }
};

template <>
struct Codec<ct::cli::UnavailableEndpoint> {
    static Json to_value(const ct::cli::UnavailableEndpoint& u) {
        return Json::array({detail::text_value(u.device_id), detail::text_value(u.reason)});
    }
    static void write(const ct::cli::UnavailableEndpoint& u, CompactWriter& w) {
        w.begin_array();
        w.string(u.device_id);
        w.string(u.reason);
        w.end_array();
    }
};

template <>
struct Codec<ct::cli::Report> {
    static Json to_value(const ct::cli::Report& r) {
        Json out = Json::object();
        out["consistent"] = r.consistent();
        out["comparison"] = Codec<ct::cli::AuditComparison>::to_value(r.comparison);
        out["unavailable"] = Codec<std::vector<ct::cli::UnavailableEndpoint>>::to_value(r.unavailable);
        out["endpoints"] = Codec<std::vector<ct::cli::AuditSnapshot>>::to_value(r.endpoints);
        return out;
    }
    static void write(const ct::cli::Report& r, CompactWriter& w) {
        w.begin_object();
        w.key("consistent");
        w.boolean(r.consistent());
        w.key("comparison");
        Codec<ct::cli::AuditComparison>::write(r.comparison, w);
        w.key("unavailable");
        Codec<std::vector<ct::cli::UnavailableEndpoint>>::write(r.unavailable, w);
        w.key("endpoints");
        Codec<std::vector<ct::cli::AuditSnapshot>>::write(r.endpoints, w);
        w.end_object();
    }
};

}  // namespace ct::records

namespace ct::cli {

using ct::records::member;
using ct::records::Rule;

std::span<const Member<HelpResult>> HelpResult::members() {
    static constexpr Member<HelpResult> table[] = {member<&HelpResult::text>("text")};
    return table;
}

std::span<const Member<Installed>> Installed::members() {
    static constexpr Member<Installed> table[] = {
        member<&Installed::service>("service"),
        member<&Installed::nginx>("nginx"),
        member<&Installed::listen>("listen"),
        member<&Installed::data>("data"),
        member<&Installed::public_url>("public_url"),
        member<&Installed::cloudflare_steps>("cloudflare_steps"),
    };
    return table;
}

std::span<const Member<PairResult>> PairResult::members() {
    static constexpr Member<PairResult> table[] = {
        member<&PairResult::uri, Rule::nullable>("uri"),
        member<&PairResult::sas, Rule::nullable>("sas"),
        member<&PairResult::paired>("paired"),
    };
    return table;
}

std::span<const Member<DecisionResult>> DecisionResult::members() {
    static constexpr Member<DecisionResult> table[] = {
        member<&DecisionResult::approval_id>("approval_id"),
        member<&DecisionResult::decision>("decision"),
        member<&DecisionResult::sent>("sent"),
    };
    return table;
}

std::span<const Member<RemoteStatus>> RemoteStatus::members() {
    static constexpr Member<RemoteStatus> table[] = {
        member<&RemoteStatus::relay>("relay"),
        member<&RemoteStatus::approvers>("approvers"),
        member<&RemoteStatus::pending_n>("pending_n"),
        member<&RemoteStatus::grants_n>("grants_n"),
        member<&RemoteStatus::unattended>("unattended"),
        member<&RemoteStatus::runtime_budget_s>("runtime_budget_s"),
    };
    return table;
}

std::span<const Member<StatusResult>> StatusResult::members() {
    static constexpr Member<StatusResult> table[] = {
        member<&StatusResult::protection>("protection"),
        member<&StatusResult::remote, Rule::nullable>("remote"),
        member<&StatusResult::remote_error, Rule::nullable>("remote_error"),
        member<&StatusResult::paired_devices_n, Rule::nullable>("paired_devices_n"),
    };
    return table;
}

std::span<const Member<AuditFinding>> AuditFinding::members() {
    static constexpr Member<AuditFinding> table[] = {
        member<&AuditFinding::kind>("kind"),         member<&AuditFinding::id>("id"),
        member<&AuditFinding::issuer>("issuer"),     member<&AuditFinding::receiver>("receiver"),
        member<&AuditFinding::problem>("problem"),   member<&AuditFinding::fields>("fields"),
    };
    return table;
}

std::span<const Member<AuditComparison>> AuditComparison::members() {
    static constexpr Member<AuditComparison> table[] = {
        member<&AuditComparison::matched>("matched"),
        member<&AuditComparison::findings>("findings"),
    };
    return table;
}

std::span<const Member<AuditSnapshot>> AuditSnapshot::members() {
    static constexpr Member<AuditSnapshot> table[] = {
        member<&AuditSnapshot::device_id>("device_id"),
        member<&AuditSnapshot::head>("head"),
        member<&AuditSnapshot::checkpoint>("checkpoint"),
        member<&AuditSnapshot::entries>("entries"),
    };
    return table;
}

}  // namespace ct::cli

#include "ct-base/json_equal.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-cli/remote/success.hpp"

namespace ct::cli {

using ct::records::member;
using ct::records::Rule;

std::span<const Member<Health>> Health::members() {
    static constexpr Member<Health> table[] = {member<&Health::ok>("ok"), member<&Health::version>("version")};
    return table;
}

std::span<const Member<RelaySetUrlResult>> RelaySetUrlResult::members() {
    static constexpr Member<RelaySetUrlResult> table[] = {member<&RelaySetUrlResult::relay_url>("relay_url"),
                                                          member<&RelaySetUrlResult::config>("config")};
    return table;
}

std::span<const Member<PairRecoveryResult>> PairRecoveryResult::members() {
    static constexpr Member<PairRecoveryResult> table[] = {
        member<&PairRecoveryResult::recovery_code>("recovery_code"),
        member<&PairRecoveryResult::account_id, Rule::optional_omitted>("account_id")};
    return table;
}

std::span<const Member<PairGlobalGrants>> PairGlobalGrants::members() {
    static constexpr Member<PairGlobalGrants> table[] = {member<&PairGlobalGrants::count>("count")};
    return table;
}

std::span<const Member<DeviceRevoked>> DeviceRevoked::members() {
    static constexpr Member<DeviceRevoked> table[] = {member<&DeviceRevoked::device_id>("device_id")};
    return table;
}

std::span<const Member<DeviceRenamed>> DeviceRenamed::members() {
    static constexpr Member<DeviceRenamed> table[] = {member<&DeviceRenamed::device_id>("device_id"),
                                                      member<&DeviceRenamed::label>("label")};
    return table;
}

std::span<const Member<GrantsIssued>> GrantsIssued::members() {
    static constexpr Member<GrantsIssued> table[] = {member<&GrantsIssued::grants>("grants")};
    return table;
}

std::span<const Member<GrantRevoked>> GrantRevoked::members() {
    static constexpr Member<GrantRevoked> table[] = {member<&GrantRevoked::jti>("jti")};
    return table;
}

std::span<const Member<DeviceDirectiveResult>> DeviceDirectiveResult::members() {
    static constexpr Member<DeviceDirectiveResult> table[] = {member<&DeviceDirectiveResult::device_id>("device_id"),
                                                              member<&DeviceDirectiveResult::result>("result")};
    return table;
}

std::span<const Member<RemoteResults>> RemoteResults::members() {
    static constexpr Member<RemoteResults> table[] = {member<&RemoteResults::results>("results")};
    return table;
}

std::string_view remote_command_name(const RemoteSuccess& success) { return kRemoteCommandNames[success.index()]; }

std::optional<std::string> remote_success_line(const RemoteSuccess& success) {
    ct::records::CompactWriter w;
    w.begin_object();
    w.key("ok");
    const auto* report = std::get_if<Report>(&success);
    w.boolean(report ? report->consistent() : true);
    w.key("command");
    w.string(remote_command_name(success));
    w.key("result");
    std::visit([&w](const auto& payload) { ct::records::Codec<std::decay_t<decltype(payload)>>::write(payload, w); },
               success);
    w.end_object();
    if (w.canonical_unfit())
        return std::nullopt;
    return ct::base::json::to_std(w.take());
}

namespace {

// The line's value without `ok`; none when the line cannot be written.
std::optional<Json> comparable(const RemoteSuccess& success) {
    const auto line = remote_success_line(success);
    if (!line)
        return std::nullopt;
    auto parsed = ct::base::json::parse(*line);
    if (!parsed.ok())
        return std::nullopt;
    Json value = parsed->release();
    value.erase("ok");
    return value;
}

}  // namespace

bool same_remote_result(const RemoteSuccess& a, const RemoteSuccess& b) {
    const auto left = comparable(a);
    const auto right = comparable(b);
    if (!left || !right)
        return !left && !right;
    return ct::base::json::same_json_value(*left, *right);
}

}  // namespace ct::cli
