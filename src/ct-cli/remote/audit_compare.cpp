/*
 * Pairs the records that two devices keep of the same event and reports where they disagree. Each
 * entry that takes part is filed under a key of kind, id, issuer and receiver, on the issued or
 * the received side, so both halves of one event meet in one map slot. A second pass judges each
 * slot and either counts a match or adds a finding. The slots hold pointers into the caller's
 * entries, which must not change during the call.
 */
#include "ct-cli/remote/audit_compare.hpp"

#include <array>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "ct-base/json_equal.hpp"

namespace ct::cli {

namespace {

using base::json::Json;

// kind, id, issuer, receiver; std::string orders its bytes as unsigned, as memcmp does.
using BindingKey = std::tuple<std::string, std::string, std::string, std::string>;

// The two sides of one event. A sound event has exactly one record on each.
struct Binding {
    std::vector<const Json*> issued;
    std::vector<const Json*> received;
};

enum class Side { issuer, receiver };

// A missing member becomes an empty string, which the comparison later reports as
// "missing_binding" instead of losing the entry.
std::string text_or_empty(const Json& entry, std::string_view name) {
    const auto text = base::json::text_member(entry, name);
    return text ? std::string(*text) : std::string();
}

// What an entry takes part as, or nothing for every other entry.
struct EntryRole {
    std::string_view kind;
    Side side = Side::issuer;
    std::string_view id_member;
    std::string_view party_member;  // the issuer of a received record, the receiver of an issued one
};

// Names the members that hold the id and the other party. The device's own side of the key is not
// read from the entry but taken from the device whose audit it is.
std::optional<EntryRole> role_of(const Json& entry) {
    const auto op = base::json::text_member(entry, "op");
    if (!op)
        return std::nullopt;
    // The audit queries its own devices by directive: those directives are not compared.
    const bool audit_query = base::json::text_member(entry, "directive_op") == std::optional<std::string_view>("query_audit");
    if (*op == "grant_issued")
        return EntryRole{"grant", Side::issuer, "jti", "aud"};
    // A grant installed from an approval decision has no issued record to meet.
    if (*op == "grant_installed" && base::json::find_member(entry, "approval_id") == nullptr)
        return EntryRole{"grant", Side::receiver, "jti", "iss"};
    if (*op == "directive_issued" && !audit_query)
        return EntryRole{"directive", Side::issuer, "id", "peer"};
    if (*op == "directive_applied" && !audit_query)
        return EntryRole{"directive", Side::receiver, "id", "iss"};
    if (*op == "remote_approval_issued")
        return EntryRole{"approval", Side::issuer, "approval_id", "peer"};
    if (*op == "remote_approval_accepted" || *op == "remote_approval_denied")
        return EntryRole{"approval", Side::receiver, "approval_id", "approver_device"};
    return std::nullopt;
}

// The receivers of an issued record: its own, or for "*" the named recipients and every
// device that installed the grant from this issuer.
std::set<std::string> receivers_of(const Json& entry, std::string_view party_member, const std::string& id,
                                   const std::string& issuer, std::span<const DeviceAuditEntries> devices) {
    const auto party = base::json::text_member(entry, party_member);
    // No party named: the empty receiver still creates a slot, so the record is reported and not
    // passed over.
    if (!party)
        return {""};
    if (*party != "*")
        return {std::string(*party)};
    std::set<std::string> out;
    const Json* recipients = base::json::find_member(entry, "recipients");
    if (recipients != nullptr && recipients->is_array()) {
        for (const Json& recipient : *recipients)
            if (recipient.is_string())
                out.insert(base::json::to_std(recipient.get_ref<const base::json::String&>()));
    } else {
        // A "*" without a recipient list cannot be checked for completeness, and the empty
        // receiver makes that visible as a finding.
        out.insert("");
    }
    // Installers are added even when the list does not name them. If A issues to "*" with
    // recipients [B], and both B and C installed the grant, the record is filed for B and for C,
    // so C's copy meets its issued record too.
    for (const DeviceAuditEntries& device : devices)
        for (const Json& other : device.entries)
            if (base::json::text_member(other, "op") == std::optional<std::string_view>("grant_installed") &&
                text_or_empty(other, "jti") == id && text_or_empty(other, "iss") == issuer)
                out.insert(device.device_id);
    return out;
}

// The arrays are static, so the returned span stays valid after the call.
std::span<const std::string_view> compared_fields(std::string_view kind) {
    static constexpr std::array<std::string_view, 2> kGrant = {"max_tier", "grant_hash"};
    static constexpr std::array<std::string_view, 4> kApproval = {"digest", "approval_level", "decision",
                                                                  "decision_hash"};
    static constexpr std::array<std::string_view, 2> kDirective = {"directive_op", "directive_hash"};
    if (kind == "grant")
        return kGrant;
    if (kind == "approval")
        return kApproval;
    return kDirective;
}

// A field missing on either side counts as differing, even if both lack it. Two grants with equal
// "max_tier" but no "grant_hash" give {"grant_hash"}.
std::vector<std::string> differing_fields(std::string_view kind, const Json& issued, const Json& received) {
    std::vector<std::string> out;
    for (std::string_view field : compared_fields(kind)) {
        const Json* a = base::json::find_member(issued, field);
        const Json* b = base::json::find_member(received, field);
        if (a == nullptr || b == nullptr || !base::json::same_json_value(*a, *b))
            out.emplace_back(field);
    }
    return out;
}

}  // namespace

AuditComparison compare_remote_audit(std::span<const DeviceAuditEntries> devices) {
    std::map<BindingKey, Binding> bindings;
    for (const DeviceAuditEntries& device : devices)
        for (const Json& entry : device.entries) {
            const auto role = role_of(entry);
            if (!role)
                continue;
            const std::string id = text_or_empty(entry, role->id_member);
            const std::string kind(role->kind);
            if (role->side == Side::receiver) {
                // For a grant g1 from A to B, B's entry names A as issuer and gives the key
                // (grant, g1, A, B); A's entry names B as receiver and arrives at the same key
                // below.
                bindings[{kind, id, text_or_empty(entry, role->party_member), device.device_id}].received.push_back(
                    &entry);
                continue;
            }
            for (const std::string& receiver : receivers_of(entry, role->party_member, id, device.device_id, devices))
                bindings[{kind, id, device.device_id, receiver}].issued.push_back(&entry);
        }

    AuditComparison comparison;
    // The map is ordered by its key, so findings come out sorted by kind, id, issuer and receiver,
    // whatever the order of the devices.
    for (const auto& [key, binding] : bindings) {
        const auto& [kind, id, issuer, receiver] = key;
        AuditFinding finding{kind, id, issuer, receiver, "", {}};
        // The first test that fits decides, and each relies on those before it: an incomplete key
        // says nothing about a counterpart, both sides must be non-empty before front() is used,
        // and duplicates are ruled out before fields are compared, because only one record per
        // side is looked at. Two issued records and one received one give "duplicate_record", even
        // if their fields differ as well.
        if (id.empty() || issuer.empty() || receiver.empty())
            finding.problem = "missing_binding";
        else if (binding.issued.empty())
            finding.problem = "missing_issuer_record";
        else if (binding.received.empty())
            finding.problem = "missing_receiver_record";
        else if (binding.issued.size() > 1 || binding.received.size() > 1)
            finding.problem = "duplicate_record";
        else if (auto fields = differing_fields(kind, *binding.issued.front(), *binding.received.front());
                 !fields.empty()) {
            finding.problem = "field_mismatch";
            finding.fields = std::move(fields);
        } else {
            // Matches are only counted; the `continue` keeps them out of the findings.
            ++comparison.matched;
            continue;
        }
        comparison.findings.push_back(std::move(finding));
    }
    return comparison;
}

}  // namespace ct::cli
