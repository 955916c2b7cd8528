/*
 * Moves the device directory from one revision to the next by conditional writes to the vault. A
 * change tied to a database transaction is staged as a journal, then finished after the commit or
 * aborted; start-up recovery makes that choice from the commit table and shares the roll-forward
 * with the finish. The cached directory supplies the base of each new revision and the value a
 * direct replacement expects to find, so it moves only after the vault write succeeded.
 */
#include "ct-remote/identity/directory_store.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <tuple>

#include "ct-base/json_equal.hpp"
#include "ct-remote/identity/crash_points.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-vault/private_metadata.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::records::Directory;
using ct::records::DirectoryEntry;
using ct::records::DirectoryJournal;

namespace {

// Unsigned addition wraps, so one more than this value would be 0. Both callers of next_revision
// and the roll-forward test for it before they add.
constexpr std::uint64_t kTopRevision = std::numeric_limits<std::uint64_t>::max();

ct::base::Error directory_code(std::string_view code) { return ct::base::coded_error(code); }
ct::base::Error mismatch() { return directory_code(store::kDeviceDirectoryMismatch); }
ct::base::Error metadata_unavailable() { return directory_code(kRemoteMetadataUnavailable); }
ct::base::Error invalid_json() { return directory_code("invalid_json"); }

// The entry's place in an order that puts equal entries side by side whatever the order of
// their record's members.
std::tuple<std::string_view, bool, std::string> entry_sort_key(const DirectoryEntry& entry) {
    return {entry.record.device_id, entry.revoked,
            ct::base::json::to_std(ct::base::json::write_compact(ct::records::to_value(entry.record)))};
}

// Sorts keys with pointers instead of the entries, so a record is serialized once and not at every
// comparison. The keys hold views of the device ids in `entries`, which must stay unmoved until
// the sort is done; the result is made of copies.
std::vector<DirectoryEntry> sorted_entries(std::span<const DirectoryEntry> entries) {
    std::vector<std::pair<std::tuple<std::string_view, bool, std::string>, const DirectoryEntry*>> keyed;
    keyed.reserve(entries.size());
    for (const DirectoryEntry& entry : entries)
        keyed.emplace_back(entry_sort_key(entry), &entry);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DirectoryEntry> out;
    out.reserve(keyed.size());
    for (const auto& [key, entry] : keyed)
        out.push_back(*entry);
    return out;
}

Directory next_revision(const Directory& current, const std::vector<DirectoryEntry>& entries) {
    return Directory{current.version, current.revision + 1, current.account, entries};
}

}  // namespace

// Searches the whole new list for each old entry, so position does not matter. With A active and B
// revoked before, a list of B revoked, A revoked and a new C passes; a list of A and B both active
// fails, because B would lose its revocation.
bool records_extend(std::span<const DirectoryEntry> old_entries, std::span<const DirectoryEntry> next_entries) {
    return std::all_of(old_entries.begin(), old_entries.end(), [&](const DirectoryEntry& old_entry) {
        return std::any_of(next_entries.begin(), next_entries.end(), [&](const DirectoryEntry& next) {
            return next.record.device_id == old_entry.record.device_id && ct::records::same_value(next.record, old_entry.record) &&
                   (!old_entry.revoked || next.revoked);
        });
    });
}

Result<std::optional<DirectoryJournal>> read_directory_journal(const ct::vault::Vault& vault) {
    auto stored = ct::vault::get_private_metadata(vault, ct::vault::kRemoteDirectoryUpdateNamespace);
    if (!stored)
        return metadata_unavailable();
    // The dereferences unwrap the result, the optional and the JSON box in turn. An absent value
    // goes in as a null pointer.
    auto journal = ct::records::read_directory_journal(*stored ? &***stored : nullptr);
    if (!journal)
        return invalid_json();
    return std::move(*journal);
}

Status clear_directory_journal(const ct::vault::Vault& vault, const DirectoryJournal& journal) {
    // The whole journal is the expected value, so a journal staged by someone else is not erased.
    // Null stands for "no journal" here, and stage_directory_update accepts it as free just like
    // an absent value.
    const JsonBox expected(ct::records::to_value(journal));
    if (!ct::vault::put_private_metadata(vault, ct::vault::kRemoteDirectoryUpdateNamespace, Json(nullptr), expected))
        return metadata_unavailable();
    return {};
}

// Checks the journal by itself before it reads the vault, so an inconsistent one changes nothing.
// For old revision 7 only next revision 8 is accepted, and the stored directory must then equal
// one of those two in full, not just by revision.
Status roll_forward_directory_update(const ct::vault::Vault& vault, const DirectoryJournal& journal) {
    if (journal.old.account != journal.next.account)
        return mismatch();
    // Must come before the addition below: at the top, old + 1 wraps to 0 and a next revision of 0
    // would pass as the successor.
    if (journal.old.revision == kTopRevision)
        return directory_code(store::kStateUnavailable);
    if (journal.next.revision != journal.old.revision + 1 || !records_extend(journal.old.records, journal.next.records))
        return mismatch();
    auto stored = ct::vault::get_private_metadata(vault, ct::vault::kRemoteDirectoryNamespace);
    if (!stored)
        return metadata_unavailable();
    if (!*stored)
        return mismatch();
    const Json next_value = ct::records::to_value(journal.next);
    // Equal to next: an earlier run wrote it and stopped before clearing the journal.
    if (!ct::base::json::same_json_value(***stored, ct::records::to_value(journal.old)) &&
        !ct::base::json::same_json_value(***stored, next_value))
        return mismatch();
    // Expects the value just read, whether that was old or next. A repeated run therefore writes
    // next over itself, while a change made since the read fails the swap.
    if (!ct::vault::put_private_metadata(vault, ct::vault::kRemoteDirectoryNamespace, next_value, *stored))
        return metadata_unavailable();
    crash_point("directory.written");
    // The journal goes last. Cleared before the directory write, a stop between the two would
    // leave the old directory with nothing to say that a committed change is still due.
    return clear_directory_journal(vault, journal);
}

Status recover_directory_update(const ct::vault::Vault& vault, store::RemoteStore& store) {
    CT_ASSIGN_OR_RETURN(const std::optional<DirectoryJournal> journal, read_directory_journal(vault));
    if (!journal)
        return {};
    // EXISTS gives a row holding 0 or 1 even when no commit matches, so a missing commit is an
    // answer and not a failed query. A query that does fail returns here with the journal
    // untouched, and a later start-up can still decide.
    CT_ASSIGN_OR_RETURN(const std::int64_t committed,
                        store::query_integer(store, "SELECT EXISTS(SELECT 1 FROM directory_commits WHERE id=?1)",
                                             {store::SqlValue(journal->id)}));
    return committed != 0 ? roll_forward_directory_update(vault, *journal) : clear_directory_journal(vault, *journal);
}

// The store's lock for one operation: a holder leaving by an exception marks the store.
class DirectoryStore::Held {
  public:
    explicit Held(const DirectoryStore& owner)
        : owner_(owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // The body runs before the members are destroyed, so the mark is set while the mutex is still
    // held. An error returned as a status is no exception and leaves the store usable.
    ~Held() {
        if (std::uncaught_exceptions() > uncaught_)
            owner_.poisoned_ = true;
    }
    bool poisoned() const noexcept { return owner_.poisoned_; }

  private:
    const DirectoryStore& owner_;
    std::lock_guard<std::mutex> lock_;
    // The number of exceptions in flight when the lock was taken. Comparing with it instead of
    // zero matters for a holder created during unwinding: 1 on entry and 1 on exit is a normal
    // leave, 2 on exit means this operation threw.
    int uncaught_;
};

DirectoryStore::DirectoryStore(std::shared_ptr<const ct::vault::Vault> vault, Directory current)
    : vault_(std::move(vault)), cached_(std::move(current)) {}

Status DirectoryStore::replace_directory(std::string_view account_id,
                                         const std::vector<store::DeviceListEntry>& entries) {
    const Held held(*this);
    if (held.poisoned())
        return store::state_unavailable();
    if (account_id != cached_.account || !records_extend(cached_.records, entries))
        return mismatch();
    if (cached_.revision == kTopRevision)
        return store::state_unavailable();
    Directory next = next_revision(cached_, entries);
    // Built from the cache before it moves. With the cache at revision 4, revision 5 is written
    // only if the vault still holds exactly that revision 4.
    const JsonBox expected(ct::records::to_value(cached_));
    // Another writer changed the directory behind this cache: the two disagree about the devices.
    if (!ct::vault::put_private_metadata(*vault_, ct::vault::kRemoteDirectoryNamespace, ct::records::to_value(next),
                                         expected))
        return mismatch();
    cached_ = std::move(next);
    return {};
}

Status DirectoryStore::verify_directory(std::string_view account_id,
                                        const std::vector<store::DeviceListEntry>& entries) {
    const Held held(*this);
    // Reads the vault again instead of trusting the cache; the cache contributes only the revision
    // that the stored directory must have.
    auto stored = ct::vault::get_private_metadata(*vault_, ct::vault::kRemoteDirectoryNamespace);
    if (!stored || !*stored)
        return mismatch();
    if (!(**stored)->is_object() && !(**stored)->is_array())
        return invalid_json();
    auto directory = ct::records::from_value<Directory>(***stored);
    if (!directory)
        return invalid_json();
    if (held.poisoned())
        return store::state_unavailable();
    if (directory->version != 1 || directory->account != account_id || directory->revision != cached_.revision ||
        directory->records.size() != entries.size())
        return mismatch();
    // Both sides are sorted by the same key, so the same entries in another order compare equal.
    // The size test above has already turned away lists of different length.
    if (!ct::records::directory_records_equal(sorted_entries(directory->records), sorted_entries(entries)))
        return mismatch();
    return {};
}

Result<bool> DirectoryStore::stage_directory_update(std::string_view account_id,
                                                    const std::vector<store::DeviceListEntry>& entries,
                                                    std::string_view commit_id) {
    const Held held(*this);
    if (held.poisoned())
        return store::state_unavailable();
    if (account_id != cached_.account || !records_extend(cached_.records, entries))
        return mismatch();
    // Tested before the pending journal and the top revision, so an unchanged list answers false
    // even where a real change would be refused.
    if (ct::records::directory_records_equal(cached_.records, entries))
        return false;
    auto pending = ct::vault::get_private_metadata(*vault_, ct::vault::kRemoteDirectoryUpdateNamespace);
    if (!pending)
        return metadata_unavailable();
    if (*pending && !(**pending)->is_null())
        return directory_code(kDirectoryUpdatePending);
    if (cached_.revision == kTopRevision)
        return store::state_unavailable();
    // Holds both directories in full, so recovery can check and apply the change without this
    // object's cache. The cache itself stays at the old revision until the finish.
    const DirectoryJournal journal{std::string(commit_id), cached_, next_revision(cached_, entries)};
    // Expects the absent or null value read above: of two writers that both saw no journal, the
    // second fails here instead of replacing the first one's journal.
    if (!ct::vault::put_private_metadata(*vault_, ct::vault::kRemoteDirectoryUpdateNamespace,
                                         ct::records::to_value(journal), *pending))
        return metadata_unavailable();
    crash_point("directory.staged");
    return true;
}

Status DirectoryStore::finish_directory_update(std::string_view commit_id) {
    const Held held(*this);
    if (held.poisoned())
        return store::state_unavailable();
    // Reached with the lock held, so an armed throw marks the store and leaves the journal in the
    // vault for recovery.
    crash_point("directory.committed");
    CT_ASSIGN_OR_RETURN(std::optional<DirectoryJournal> journal, read_directory_journal(*vault_));
    // The normal case after a stage that answered false: nothing was journaled, so the cache is
    // already right.
    if (!journal)
        return {};
    if (journal->id != commit_id)
        return mismatch();
    CT_TRY(roll_forward_directory_update(*vault_, *journal));
    // Moved only after the roll-forward has returned success, which includes clearing the journal;
    // on an earlier error the cache keeps the old revision.
    cached_ = std::move(journal->next);
    return {};
}

Status DirectoryStore::abort_directory_update(std::string_view commit_id) {
    CT_ASSIGN_OR_RETURN(const std::optional<DirectoryJournal> journal, read_directory_journal(*vault_));
    if (!journal)
        return {};
    // A journal under another id belongs to another change, so it is left in place and the caller
    // gets an error. The cache needs no undoing, since staging never moved it.
    if (journal->id != commit_id)
        return mismatch();
    return clear_directory_journal(*vault_, *journal);
}

Result<Directory> DirectoryStore::cached_directory() const {
    const Held held(*this);
    if (held.poisoned())
        return store::state_unavailable();
    // Copied while the lock is held, so the caller's directory is unaffected by later changes to
    // the cache.
    return cached_;
}

}  // namespace ct::remote
