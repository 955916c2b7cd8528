// The vault's side of the remote audit chain. The remote engine keeps its audit log as a hash
// chain in its own store, an ordinary file that could be replaced by an older copy or edited;
// the vault vouches for it twice: every chain entry is mirrored as a line of audit.log, and
// the chain's head is recorded, in two phases around each store commit, in a checkpoint kept
// in the vault's encrypted private metadata. The engine sees the vault only through
// `AuthenticatedMetadataStore`.
//
// Failures carry a code (Error::code): "audit_unavailable", "audit_checkpoint_mismatch",
// "audit_receipt_missing", "audit_receipt_mismatch", or a remote protocol code
// ("invalid_json") where a record has no canonical form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {

inline constexpr std::string_view kAuditUnavailable = "audit_unavailable";
inline constexpr std::string_view kAuditCheckpointMismatch = "audit_checkpoint_mismatch";
inline constexpr std::string_view kAuditReceiptMissing = "audit_receipt_missing";
inline constexpr std::string_view kAuditReceiptMismatch = "audit_receipt_mismatch";

inline constexpr std::string_view kGenesisHash = "0000000000000000000000000000000000000000000000000000000000000000";

// The head of the chain: its last entry's sequence number and hash (64 lowercase hexadecimal
// digits). The empty chain's head is {0, 64 "0"}.
struct AuditHead {
    std::uint64_t seq = 0;
    std::string hash;

    static AuditHead genesis() { return AuditHead{0, std::string(kGenesisHash)}; }
    // Equal sequence numbers and byte-equal hashes.
    friend bool operator==(const AuditHead&, const AuditHead&) = default;
};

// A head read from an object with `seq` and `hash` (other members ignored) or from the array
// [seq, hash].
base::Result<AuditHead> read_audit_head(const base::json::Json& value);
// Its value form: exactly `seq` and `hash`.
base::json::Json audit_head_to_value(const AuditHead& head);

// The value kept under "remote_audit_checkpoint".
struct Checkpoint {
    std::uint32_t version = 1;
    AuditHead committed;                // accepted by both the store and the vault
    std::optional<AuditHead> pending;  // the head of a store commit in progress

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Reads the object form (exactly `version`, `committed` and optionally `pending`) or the
// array [version, committed, pending]; any other form, or a version other than 1, fails.
base::Result<Checkpoint> read_checkpoint(const base::json::Json& value);
// Always the object form, `pending` null when there is none. Fails (invalid_json) for a hash
// that is not UTF-8 text, which the vault could not store unchanged.
base::Result<base::json::Json> checkpoint_to_json(const Checkpoint& checkpoint);

// A checkpoint as read, with the stored value it came from: the expected value of the next
// compare-and-swap.
struct StoredCheckpoint {
    Checkpoint checkpoint;
    base::json::JsonBox stored;
};

// Nothing when no checkpoint is stored. A vault that cannot be read is audit_unavailable; a
// stored value that cannot be read as a checkpoint is audit_checkpoint_mismatch.
base::Result<std::optional<StoredCheckpoint>> read_audit_checkpoint(const Vault& vault);

// Replaces the checkpoint when it is still `before` (nothing stored when `before` is none);
// a concurrent change or any other failure to store is audit_unavailable, and leaves the
// stored checkpoint as it was.
base::Status write_audit_checkpoint(const Vault& vault, const Checkpoint& next,
                                    const std::optional<StoredCheckpoint>& before);

// The lowercase hexadecimal SHA-256 of `remote_prev_hash` followed by the canonical JSON of
// the mirror record without `remote_hash`, `remote_prev_hash`, `ts` and `pid`.
base::Result<std::string> mirror_entry_hash(const base::json::Json& record, std::string_view prev_hash);

// Checks that audit.log holds the mirror line of the head's entry and that its hash verifies.
// The genesis head needs no line; seq 0 with another hash is a mismatch.
base::Status verify_local_head(const Vault& vault, const AuditHead& head);

class AuthenticatedMetadataStore {
  public:
    virtual ~AuthenticatedMetadataStore() = default;

    // Appends a mirror (or other) record to audit.log, flushed when it carries `remote_hash`.
    virtual base::Status append_audit(const base::json::Json& record) = 0;
    // Checks the mirror lines against the chain entries, given in chain order from seq 1.
    virtual base::Status verify_audit_receipts(const std::vector<base::json::Json>& entries) = 0;
    // Brings the checkpoint in line with the store's head when the store is opened.
    virtual base::Status reconcile_audit_checkpoint(const AuditHead& head) = 0;
    // reconcile_audit_checkpoint, then verify_audit_receipts, with their codes; a store may
    // read its records once for both.
    virtual base::Status reconcile_and_verify_receipts(const AuditHead& head,
                                                       const std::vector<base::json::Json>& entries) {
        CT_TRY(reconcile_audit_checkpoint(head));
        return verify_audit_receipts(entries);
    }
    // Before a store commit that moves the head from `from` to `to`.
    virtual base::Status begin_audit_checkpoint(const AuditHead& from, const AuditHead& to) = 0;
    // After that commit succeeded.
    virtual base::Status commit_audit_checkpoint(const AuditHead& to) = 0;
    // When the begin step or the commit failed.
    virtual base::Status abort_audit_checkpoint(const AuditHead& from) = 0;
    virtual std::string_view store_name() const = 0;
};

// The store over an unlocked vault handle.
std::shared_ptr<AuthenticatedMetadataStore> make_vault_metadata_store(std::shared_ptr<const Vault> vault);

}  // namespace ct::vault
