// The device directory kept twice: as the signed-off `remote_directory` record in the remote
// vault's metadata, which is the reference, and as the devices table of the approvals
// database, which the engine queries. A change that goes with a database transaction runs in
// two phases through a journal (`remote_directory_update`) and the `directory_commits` table,
// so that a crash at any point leaves a state the next start-up resolves one way or the other:
//
//   idle       vault at n, no journal
//   staged     vault at n, journal {id, old n, next n + 1}, no commit row   → dropped, stays n
//   committed  vault at n, journal, commit row for id                       → rolled forward to n + 1
//   written    vault at n + 1, journal, commit row                          → journal cleared at n + 1
//
// Every metadata read and write waits for the vault's write lock: callers run these on the
// blocking lane, never on an I/O thread. Every write is a compare-and-swap against the value
// the operation read or expects, so a concurrent writer makes the operation fail rather than
// be overwritten.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-records/identity_records.hpp"
#include "ct-remote/store/device_directory.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::remote {

inline constexpr std::string_view kDirectoryUpdatePending = "directory_update_pending";
inline constexpr std::string_view kRemoteMetadataUnavailable = "remote_metadata_unavailable";

// The extension rule of directory changes: every old entry has a counterpart in `next` with the
// same device id and an equal device record, revoked when the old one is. Entries may be added
// and may become revoked; nothing is removed, altered or un-revoked. An empty old list is
// extended by anything, a non-empty one never by an empty list.
bool records_extend(std::span<const ct::records::DirectoryEntry> old_entries,
                    std::span<const ct::records::DirectoryEntry> next_entries);

// The pending journal, or none (absent or null). "remote_metadata_unavailable" when the
// namespace cannot be read; "invalid_json" for any other value or a journal that fails to read.
ct::base::Result<std::optional<ct::records::DirectoryJournal>> read_directory_journal(const ct::vault::Vault& vault);

// Replaces exactly this journal's value with null; "remote_metadata_unavailable" when the write
// fails (another value is stored among them).
ct::base::Status clear_directory_journal(const ct::vault::Vault& vault, const ct::records::DirectoryJournal& journal);

// Makes `remote_directory` the journal's next and clears the journal. The stored directory must
// be the journal's old or, after an earlier run that wrote next and stopped, its next (compared
// as JSON values); a journal whose next does not follow old by the rules fails
// ("device_directory_mismatch", or "state_unavailable" for an old revision at the top).
ct::base::Status roll_forward_directory_update(const ct::vault::Vault& vault,
                                               const ct::records::DirectoryJournal& journal);

// Resolves a journal an interrupted change left, before any DirectoryStore exists: rolled
// forward when the database holds its commit id (its transaction committed), dropped otherwise.
// "state_unavailable" when the commit query fails.
ct::base::Status recover_directory_update(const ct::vault::Vault& vault, store::RemoteStore& store);

// The directory as this process last read or wrote it, over the shared remote vault. Every
// operation but abort_directory_update holds the lock for its whole run; a holder that leaves
// by an exception marks the store, and from then on those operations answer
// "state_unavailable". Only finish_directory_update and replace_directory move the cache, and a
// failed operation leaves it as it was.
class DirectoryStore final : public store::DeviceDirectoryStore {
  public:
    DirectoryStore(std::shared_ptr<const ct::vault::Vault> vault, ct::records::Directory current);
    DirectoryStore(const DirectoryStore&) = delete;
    DirectoryStore& operator=(const DirectoryStore&) = delete;

    // Writes the next revision at once, without journal. "device_directory_mismatch" for
    // another account, entries that do not extend the cache or a stored directory that is not
    // the cached one; "state_unavailable" at the top revision.
    ct::base::Status replace_directory(std::string_view account_id,
                                       const std::vector<store::DeviceListEntry>& entries);
    // Whether the stored directory is version 1 of this account at the cached revision and holds
    // exactly these entries in any order; "device_directory_mismatch" otherwise.
    ct::base::Status verify_directory(std::string_view account_id,
                                      const std::vector<store::DeviceListEntry>& entries) override;
    // Journals the next revision under `commit_id`; false, with nothing written, when the entries
    // equal the cache. "directory_update_pending" while another journal is stored.
    ct::base::Result<bool> stage_directory_update(std::string_view account_id,
                                                  const std::vector<store::DeviceListEntry>& entries,
                                                  std::string_view commit_id) override;
    // Applies the journal of `commit_id` and moves the cache to its next; nothing without a
    // journal; "device_directory_mismatch" for a journal of another id.
    ct::base::Status finish_directory_update(std::string_view commit_id) override;
    // Discards the journal of `commit_id` (nothing without one) on the vault alone: it takes no
    // lock, so a transaction can still be undone after a holder failed.
    ct::base::Status abort_directory_update(std::string_view commit_id) override;

    // A copy of the cache; "state_unavailable" once marked.
    ct::base::Result<ct::records::Directory> cached_directory() const;

  private:
    class Held;

    std::shared_ptr<const ct::vault::Vault> vault_;
    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;  // set by a holder that left by an exception
    ct::records::Directory cached_;
};

}  // namespace ct::remote
