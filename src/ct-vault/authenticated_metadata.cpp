#include "ct-vault/authenticated_metadata.hpp"

#include <memory>
#include <optional>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/canonical_json.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/json_equal.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/random.hpp"
#include "ct-base/result.hpp"
#include "ct-base/utf.hpp"
#include "ct-vault/audit_log.hpp"
#include "ct-vault/private_metadata.hpp"

namespace ct::vault {

using base::Error;
using base::coded_error;
using base::Result;
using base::Status;
using base::json::Json;
using base::json::JsonBox;

using base::json::text_member;

namespace {

// Whether the records hold the head's own line, its hash following from it.
Status head_among_records(const std::vector<Json>& records, const AuditHead& head);

constexpr std::string_view kStoreName = "vault_authenticated_metadata";

std::string_view text_of(const Json& v) {
    const auto& s = v.get_ref<const base::json::String&>();
    return {s.data(), s.size()};
}

// A non-negative integer, whether the reader kept it unsigned or code built it signed.
std::optional<std::uint64_t> whole_number(const Json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

Json without(const Json& object, std::initializer_list<std::string_view> names) {
    Json out = object;
    for (const std::string_view name : names)
        out.erase(base::json::String(name.data(), name.size()));
    return out;
}

Result<std::vector<Json>> read_local_records(const Vault& vault) {
    auto records = read_all_audit_records(vault);
    if (!records.ok())
        return coded_error(kAuditUnavailable);
    return std::move(*records);
}

class VaultMetadataStore final : public AuthenticatedMetadataStore {
  public:
    explicit VaultMetadataStore(std::shared_ptr<const Vault> vault) : vault_(std::move(vault)) {}

    Status append_audit(const Json& record) override {
        if (!append_audit_record(*vault_, record).ok())
            return coded_error(kAuditUnavailable);
        return {};
    }

    Status verify_audit_receipts(const std::vector<Json>& entries) override {
        // remote_hash -> position of the entry (a repeated hash names the later entry), and
        // whether a line of the log carried that hash.
        struct Indexed {
            std::size_t position;
            bool received;
        };
        std::unordered_map<std::string_view, Indexed> index;
        index.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (const auto hash = text_member(entries[i], "remote_hash"))
                index.insert_or_assign(*hash, Indexed{i, false});

        CT_ASSIGN_OR_RETURN(const SharedRecords held, local_records());
        const std::vector<Json>& records = *held;
        std::optional<std::uint64_t> oldest;
        for (const Json& record : records) {
            const auto hash = text_member(record, "remote_hash");
            if (!hash)
                continue;
            const auto found = index.find(*hash);
            if (found == index.end())
                continue;
            const Json& entry = entries[found->second.position];
            if (!base::json::same_json_value_without(record, {"ts", "pid"}, entry, {"legacy_seq"}))
                return coded_error(kAuditReceiptMismatch);
            std::optional<std::uint64_t> seq;
            if (const auto it = entry.find("audit_seq"); it != entry.end())
                seq = whole_number(*it);
            if (!seq) {
                for (std::size_t i = 0; i < entries.size() && !seq; ++i)
                    if (text_member(entries[i], "remote_hash") == hash)
                        seq = i + 1;
                if (!seq)
                    return coded_error(kAuditReceiptMismatch);
            }
            found->second.received = true;
            oldest = oldest ? std::min(*oldest, *seq) : *seq;
        }
        if (!oldest)
            return entries.empty() ? Status{} : coded_error(kAuditReceiptMissing);
        // Lines older than the oldest retained one may have been rotated away.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i + 1 < *oldest)
                continue;
            const auto hash = text_member(entries[i], "remote_hash");
            if (!hash)
                return coded_error(kAuditReceiptMismatch);
            if (!index.at(*hash).received)
                return coded_error(kAuditReceiptMissing);
        }
        return {};
    }

    Status reconcile_audit_checkpoint(const AuditHead& head) override {
        CT_ASSIGN_OR_RETURN(const auto stored, read_audit_checkpoint(*vault_));
        if (!stored) {
            if (head.seq == 0) {
                // An empty chain next to mirrored entries: the store was replaced.
                CT_ASSIGN_OR_RETURN(const SharedRecords records, local_records());
                for (const Json& record : *records)
                    if (record.contains("remote_hash"))
                        return coded_error(kAuditCheckpointMismatch);
            }
            CT_TRY(check_local_head(head));
            return write_audit_checkpoint(*vault_, Checkpoint{1, head, std::nullopt}, std::nullopt);
        }
        const Checkpoint& current = stored->checkpoint;
        if (current.pending == head) {
            // The store committed but the vault was not told.
            CT_TRY(check_local_head(head));
            return write_audit_checkpoint(*vault_, Checkpoint{1, head, std::nullopt}, stored);
        }
        if (current.committed == head) {
            CT_TRY(check_local_head(head));
            if (current.pending)  // the store commit never happened
                return write_audit_checkpoint(*vault_, Checkpoint{1, head, std::nullopt}, stored);
            return {};
        }
        return coded_error(kAuditCheckpointMismatch);
    }

    Status reconcile_and_verify_receipts(const AuditHead& head, const std::vector<Json>& entries) override {
        // The caller holds the remote state lock, so no mirror line is added between the two
        // checks: the log the first one read is the log the second one would read.
        struct Hold {
            VaultMetadataStore& store;
            explicit Hold(VaultMetadataStore& s) : store(s) { store.holding_ = true; }
            ~Hold() {
                store.holding_ = false;
                store.held_.reset();
            }
        } hold(*this);
        CT_TRY(reconcile_audit_checkpoint(head));
        return verify_audit_receipts(entries);
    }

    Status begin_audit_checkpoint(const AuditHead& from, const AuditHead& to) override {
        CT_ASSIGN_OR_RETURN(const auto stored, read_audit_checkpoint(*vault_));
        if (!stored)
            return coded_error(kAuditCheckpointMismatch);
        // A pending head equal to `from` is a commit step that was not recorded: it becomes
        // the committed head.
        if (stored->checkpoint.pending != from && stored->checkpoint.committed != from)
            return coded_error(kAuditCheckpointMismatch);
        if (to == from)
            return {};
        return write_audit_checkpoint(*vault_, Checkpoint{1, from, to}, stored);
    }

    Status commit_audit_checkpoint(const AuditHead& to) override {
        CT_ASSIGN_OR_RETURN(const auto stored, read_audit_checkpoint(*vault_));
        if (!stored)
            return coded_error(kAuditCheckpointMismatch);
        if (stored->checkpoint.committed == to && !stored->checkpoint.pending)
            return {};  // repeated commit
        if (stored->checkpoint.pending == to)
            return write_audit_checkpoint(*vault_, Checkpoint{1, to, std::nullopt}, stored);
        return coded_error(kAuditCheckpointMismatch);
    }

    Status abort_audit_checkpoint(const AuditHead& from) override {
        CT_ASSIGN_OR_RETURN(const auto stored, read_audit_checkpoint(*vault_));
        if (!stored || stored->checkpoint.committed != from)
            return coded_error(kAuditCheckpointMismatch);
        if (!stored->checkpoint.pending)
            return {};
        return write_audit_checkpoint(*vault_, Checkpoint{1, from, std::nullopt}, stored);
    }

    std::string_view store_name() const override { return kStoreName; }

  private:
    using SharedRecords = std::shared_ptr<const std::vector<Json>>;

    // The log's records: read now, or, inside reconcile_and_verify_receipts, the one read that
    // its checks share (made by the first of them that needs it).
    Result<SharedRecords> local_records() {
        if (held_)
            return *held_;
        auto read = read_local_records(*vault_);
        Result<SharedRecords> out = read ? Result<SharedRecords>(std::make_shared<const std::vector<Json>>(std::move(*read)))
                                         : Result<SharedRecords>(read.error());
        if (holding_)
            held_.emplace(out);
        return out;
    }

    Status check_local_head(const AuditHead& head) {
        if (head.seq == 0)
            return verify_local_head(*vault_, head);
        CT_ASSIGN_OR_RETURN(const SharedRecords records, local_records());
        return head_among_records(*records, head);
    }

    bool holding_ = false;
    std::optional<Result<SharedRecords>> held_;
        std::shared_ptr<const Vault> vault_;
};

}  // namespace

Json audit_head_to_value(const AuditHead& head) {
    Json out = Json::object();
    out["seq"] = head.seq;
    out["hash"] = base::json::String(head.hash.data(), head.hash.size());
    return out;
}

Result<AuditHead> read_audit_head(const Json& value) {
    const Json* seq = nullptr;
    const Json* hash = nullptr;
    if (value.is_array() && value.size() == 2) {
        seq = &value[0];
        hash = &value[1];
    } else if (value.is_object()) {
        const auto s = value.find("seq");
        const auto h = value.find("hash");
        if (s != value.end() && h != value.end()) {
            seq = &*s;
            hash = &*h;
        }
    }
    if (!seq || !hash)
        return Error::invalid("invalid audit head");
    const auto n = whole_number(*seq);
    if (!n || !hash->is_string())
        return Error::invalid("invalid audit head");
    return AuditHead{*n, std::string(text_of(*hash))};
}

Result<Checkpoint> read_checkpoint(const Json& value) {
    const Json* version = nullptr;
    const Json* committed = nullptr;
    const Json* pending = nullptr;
    if (value.is_array()) {
        if (value.size() != 3)
            return Error::invalid("invalid checkpoint");
        version = &value[0];
        committed = &value[1];
        pending = &value[2];
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
            const std::string_view key(name.data(), name.size());
            if (key == "version")
                version = &member;
            else if (key == "committed")
                committed = &member;
            else if (key == "pending")
                pending = &member;
            else
                return Error::invalid("invalid checkpoint");
        }
    }
    if (!version || !committed || whole_number(*version) != std::uint64_t{1})
        return Error::invalid("invalid checkpoint");
    Checkpoint out;
    CT_ASSIGN_OR_RETURN(out.committed, read_audit_head(*committed));
    if (pending && !pending->is_null()) {
        CT_ASSIGN_OR_RETURN(out.pending, read_audit_head(*pending));
    }
    return out;
}

Result<Json> checkpoint_to_json(const Checkpoint& checkpoint) {
    const auto storable = [](const AuditHead& h) { return base::is_valid_utf8(h.hash); };
    if (!storable(checkpoint.committed) || (checkpoint.pending && !storable(*checkpoint.pending)))
        return base::protocol_error(base::RemoteProtocolError::invalid_json);
    Json out = Json::object();
    out["version"] = checkpoint.version;
    out["committed"] = audit_head_to_value(checkpoint.committed);
    out["pending"] = checkpoint.pending ? audit_head_to_value(*checkpoint.pending) : Json(nullptr);
    return out;
}

Result<std::optional<StoredCheckpoint>> read_audit_checkpoint(const Vault& vault) {
    auto got = get_private_metadata(vault, kRemoteAuditCheckpointNamespace);
    if (!got.ok())
        return coded_error(kAuditUnavailable);
    if (!got->has_value())
        return std::optional<StoredCheckpoint>();
    auto checkpoint = read_checkpoint(***got);
    if (!checkpoint.ok())
        return coded_error(kAuditCheckpointMismatch);
    return std::optional<StoredCheckpoint>(StoredCheckpoint{std::move(*checkpoint), std::move(**got)});
}

Status write_audit_checkpoint(const Vault& vault, const Checkpoint& next, const std::optional<StoredCheckpoint>& before) {
    CT_ASSIGN_OR_RETURN(const Json value, checkpoint_to_json(next));
    std::optional<JsonBox> expected;
    if (before)
        expected = before->stored;
    if (!put_private_metadata(vault, kRemoteAuditCheckpointNamespace, value, expected).ok())
        return coded_error(kAuditUnavailable);
    return {};
}

Result<std::string> mirror_entry_hash(const Json& record, std::string_view prev_hash) {
    if (!record.is_object())
        return base::protocol_error(base::RemoteProtocolError::invalid_json);
    CT_ASSIGN_OR_RETURN(const std::string canonical,
                        base::json::write_canonical(without(record, {"remote_hash", "remote_prev_hash", "ts", "pid"})));
    std::string input;
    input.reserve(prev_hash.size() + canonical.size());
    input.append(prev_hash).append(canonical);
    const auto digest = base::crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    return base::to_hex(digest);
}

Status verify_local_head(const Vault& vault, const AuditHead& head) {
    if (head.seq == 0)
        return head.hash == kGenesisHash ? Status{} : coded_error(kAuditCheckpointMismatch);
    CT_ASSIGN_OR_RETURN(const std::vector<Json> records, read_local_records(vault));
    return head_among_records(records, head);
}

namespace {

Status head_among_records(const std::vector<Json>& records, const AuditHead& head) {
    const auto line = std::find_if(records.begin(), records.end(),
                                   [&](const Json& r) { return text_member(r, "remote_hash") == head.hash; });
    if (line == records.end())
        return coded_error(kAuditReceiptMissing);
    const auto prev = text_member(*line, "remote_prev_hash");
    if (!prev)
        return coded_error(kAuditReceiptMismatch);
    CT_ASSIGN_OR_RETURN(const std::string hash, mirror_entry_hash(*line, *prev));
    if (hash != head.hash)
        return coded_error(kAuditReceiptMismatch);
    return {};
}

}  // namespace

std::shared_ptr<AuthenticatedMetadataStore> make_vault_metadata_store(std::shared_ptr<const Vault> vault) {
    return std::make_shared<VaultMetadataStore>(std::move(vault));
}

}  // namespace ct::vault
