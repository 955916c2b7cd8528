// The device directory kept in the remote vault: the rules every change must meet and the
// journal of a change that goes with a database transaction (what start-up makes of a change
// cut short at each of its steps: remote_bootstrap_test).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ct-remote/identity/directory_store.hpp"
#include "identity_fixture.hpp"

namespace ct::remote::testing {
namespace {

using Directories = ct::remote::DirectoryStore;

// Exercises the device directory through its two ways of changing. stage_directory_update writes a
// journal holding the old and the next directory, and finish_directory_update rolls it forward:
// the directory first, then the journal set to null, then the cached copy. abort_directory_update
// clears the journal instead, and replace_directory writes the next revision without one. The
// tests seed a vault, build a store whose cache starts from the stored directory, and then compare
// the stored JSON text and the cached revision.
constexpr std::string_view kAccount = "acct-1";
// The last revision there is: adding one would wrap to 0.
constexpr std::uint64_t kTopRevision = std::numeric_limits<std::uint64_t>::max();

DirectoryEntry live(const DeviceRecord& record) { return DirectoryEntry{record, false}; }
DirectoryEntry revoked(const DeviceRecord& record) { return DirectoryEntry{record, true}; }

// The cache is a copy of the directory stored at this moment, so the vault has to be seeded first.
// Later overwrites of the vault don't reach the cache, which is how the tests make the two
// disagree.
std::unique_ptr<Directories> over_stored(RemoteFolder& f) {
    return std::make_unique<Directories>(f.vault, f.stored_directory());
}

// A failed read gives a revision no test uses, so the comparison fails with a visible number
// instead of reading an empty result.
std::uint64_t cached_revision(const Directories& directories) {
    const auto cached = directories.cached_directory();
    return cached ? cached->revision : 0xdead;
}

// Builds the journal a valid change would write, with next one revision after old. next is built
// while old is still intact, because old is moved into the journal afterwards.
DirectoryJournal journal_of(std::string id, Directory old, std::vector<DirectoryEntry> entries) {
    Directory next{old.version, old.revision + 1, old.account, std::move(entries)};
    return DirectoryJournal{std::move(id), std::move(old), std::move(next)};
}

// Staging entries equal to the cached ones is no change. It returns false and comes before the
// check for a pending journal, which would otherwise refuse the call.
TEST(DirectoryStore, StagingTheCachedEntriesWritesNothingEvenWhileAJournalIsPending) {
    RemoteFolder f;
    f.seed_alone(kAccount, 3);
    auto directories = over_stored(f);
    // Placed behind the store's back, as another change would leave it. It isn't even a readable
    // journal, which shows that the call succeeds without reading one.
    f.overwrite(ct::vault::kRemoteDirectoryUpdateNamespace, json_of(R"({"left":"by another change"})"));
    const std::string before = f.vault_bytes();

    const auto staged = directories->stage_directory_update(kAccount, {live(f.local)}, "c1");
    ASSERT_TRUE(staged.ok()) << code_of(staged);
    // False means that no journal was written, so the caller has nothing to finish or abort.
    EXPECT_FALSE(*staged);
    EXPECT_EQ(f.vault_bytes(), before);
}

// There is room for one journal. Overwriting it would lose the change that an open database
// transaction may still depend on.
TEST(DirectoryStore, ASecondStageWhileOneIsPendingIsRefusedAndKeepsTheFirstJournal) {
    RemoteFolder f;
    f.seed_alone(kAccount, 3);
    auto directories = over_stored(f);
    const auto first = directories->stage_directory_update(kAccount, {live(f.local), live(f.peer)}, "c1");
    ASSERT_TRUE(first.ok()) << code_of(first);
    EXPECT_TRUE(*first);
    const std::string journal = f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace);
    // Compares the exact JSON text: the id, the stored directory as old, and the next revision
    // with the new entries.
    EXPECT_EQ(journal, compact(ct::records::to_value(
                           journal_of("c1", f.stored_directory(), {live(f.local), live(f.peer)}))));

    // This second change would be valid by itself, since it just adds an entry. The pending
    // journal is the one reason to refuse it.
    const DeviceRecord third = device("dev-third");
    EXPECT_EQ(code_of(directories->stage_directory_update(kAccount, {live(f.local), live(f.peer), live(third)}, "c2")),
              "directory_update_pending");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), journal);
    // Staging moves neither the stored directory nor the cache.
    EXPECT_EQ(f.stored_directory().revision, 3u);
    EXPECT_EQ(cached_revision(*directories), 3u);
}

// The rule is that entries may be added and revoked, while each known record stays as it is.
// Losing a record or a revocation would let a revoked device come back.
TEST(DirectoryStore, AChangeMayAddOrRevokeEntriesButNeverDropAlterOrUnrevokeOne) {
    RemoteFolder f;
    // One live and one revoked entry, so that both revoking and un-revoking can be tried from the
    // same start.
    f.seed(kAccount, {live(f.local), revoked(f.peer)}, 5);
    DeviceRecord relabelled = f.local;
    relabelled.label = "Laptop";
    // A member the record type doesn't know also counts as part of the record, so adding one is an
    // alteration.
    DeviceRecord with_extra = f.local;
    with_extra.extra_fields["region"] = "eu";
    const DeviceRecord third = device("dev-third");

    const struct {
        const char* name;
        std::string account;
        std::vector<DirectoryEntry> entries;
        const char* result;  // "staged" when a journal is written
    } cases[] = {
        {"add an entry", std::string(kAccount), {live(f.local), revoked(f.peer), live(third)}, "staged"},
        {"revoke an entry", std::string(kAccount), {revoked(f.local), revoked(f.peer)}, "staged"},
        {"the same entries reordered", std::string(kAccount), {revoked(f.peer), live(f.local)}, "staged"},
        {"drop an entry", std::string(kAccount), {live(f.local)}, "device_directory_mismatch"},
        {"drop every entry", std::string(kAccount), {}, "device_directory_mismatch"},
        {"un-revoke an entry", std::string(kAccount), {live(f.local), live(f.peer)}, "device_directory_mismatch"},
        {"alter a record", std::string(kAccount), {live(relabelled), revoked(f.peer)}, "device_directory_mismatch"},
        {"add a key to a record", std::string(kAccount), {live(with_extra), revoked(f.peer)},
         "device_directory_mismatch"},
        {"another account", "acct-2", {live(f.local), revoked(f.peer), live(third)}, "device_directory_mismatch"},
    };
    // The cases share one vault. Each staged journal is aborted and each refused case writes
    // nothing, so every case starts from revision 5.
    for (const auto& c : cases) {
        auto directories = over_stored(f);
        const std::string before = f.vault_bytes();
        const auto staged = directories->stage_directory_update(c.account, c.entries, "c1");
        // A call that succeeds without staging reads as "ok" here, which no row expects, so a
        // change taken for no change fails the test. That matters for the reordered entries, which
        // do count as a change.
        EXPECT_EQ(staged.ok() && *staged ? "staged" : code_of(staged), c.result) << c.name;
        if (staged.ok() && *staged) {
            const auto journal = ct::remote::read_directory_journal(*f.vault);
            ASSERT_TRUE(journal.ok() && journal->has_value()) << c.name;
            // One after the seeded revision 5.
            EXPECT_EQ((*journal)->next.revision, 6u) << c.name;
            EXPECT_TRUE(ct::records::directory_records_equal((*journal)->next.records, c.entries)) << c.name;
            // Clears the journal, or the next case would be refused as pending.
            EXPECT_EQ(code_of(directories->abort_directory_update("c1")), "ok") << c.name;
        } else {
            EXPECT_EQ(f.vault_bytes(), before) << c.name;
        }
    }
}

// Tests the rule on its own, without vault or account. It has a direction: old entries must be
// found in the next ones, while extra next entries are fine.
TEST(DirectoryStore, TheExtensionRuleComparesRecordsMemberByMember) {
    const DeviceRecord a = device("dev-a");
    const DeviceRecord b = device("dev-b");
    // One member with the same number as a float and as an integer. The JSON library's own ==
    // calls 1 and 1.0 equal, so a plain comparison would miss this change of the stored text.
    DeviceRecord a_float = a;
    a_float.extra_fields["n"] = 1.0;
    DeviceRecord a_int = a;
    a_int.extra_fields["n"] = 1;
    const struct {
        const char* name;
        std::vector<DirectoryEntry> old_entries;
        std::vector<DirectoryEntry> next_entries;
        bool extends;
    } cases[] = {
        {"empty by empty", {}, {}, true},
        {"empty by anything", {}, {live(a), revoked(b)}, true},
        {"anything by empty", {live(a)}, {}, false},
        {"kept in another order", {live(a), live(b)}, {live(b), live(a)}, true},
        {"revoked later", {live(a)}, {revoked(a)}, true},
        {"un-revoked", {revoked(a)}, {live(a)}, false},
        {"an integer member become a float", {live(a_int)}, {live(a_float)}, false},
        {"an equal record under another id", {live(a)}, {live(b)}, false},
    };
    // Being revoked later extends the list but the reverse doesn't, so the two arguments can't be
    // swapped.
    for (const auto& c : cases)
        EXPECT_EQ(ct::remote::records_extend(c.old_entries, c.next_entries), c.extends) << c.name;
}

// Finishing has to be repeatable: a caller that finds the journal already gone has nothing left to
// do and gets ok.
TEST(DirectoryStore, FinishingWithoutJournalChangesNothingAndAnotherIdIsRefused) {
    RemoteFolder f;
    f.seed_alone(kAccount, 3);
    auto directories = over_stored(f);
    const std::string before = f.vault_bytes();
    EXPECT_EQ(code_of(directories->finish_directory_update("c1")), "ok");
    EXPECT_EQ(f.vault_bytes(), before);
    EXPECT_EQ(cached_revision(*directories), 3u);

    ASSERT_TRUE(directories->stage_directory_update(kAccount, {live(f.local), live(f.peer)}, "c1").ok());
    const std::string journal = f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace);
    // The id ties the journal to one change. Finishing under another id would apply entries that
    // the caller's transaction never covered.
    EXPECT_EQ(code_of(directories->finish_directory_update("c2")), "device_directory_mismatch");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), journal);
    EXPECT_EQ(f.stored_directory().revision, 3u);
    EXPECT_EQ(cached_revision(*directories), 3u);

    // The matching id applies the change: revision 3 becomes 4 in the vault and then in the cache.
    EXPECT_EQ(code_of(directories->finish_directory_update("c1")), "ok");
    // A finished journal is left as a JSON null under its name rather than removed. The helper
    // gives "(absent)" for a name never written, as in the replace test.
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), "null");
    EXPECT_EQ(f.stored_directory().revision, 4u);
    EXPECT_TRUE(ct::records::directory_records_equal(f.stored_directory().records,
                                                    std::vector<DirectoryEntry>{live(f.local), live(f.peer)}));
    EXPECT_EQ(cached_revision(*directories), 4u);
}

TEST(DirectoryStore, AbortingAnotherIdIsRefusedAndAbortingNothingSucceeds) {
    RemoteFolder f;
    f.seed_alone(kAccount, 3);
    auto directories = over_stored(f);
    EXPECT_EQ(code_of(directories->abort_directory_update("c1")), "ok");

    ASSERT_TRUE(directories->stage_directory_update(kAccount, {live(f.local), live(f.peer)}, "c1").ok());
    const std::string journal = f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace);
    // As with finishing, another id must not throw away a journal that belongs to someone else.
    EXPECT_EQ(code_of(directories->abort_directory_update("c2")), "device_directory_mismatch");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), journal);
    // Aborting clears the journal and leaves directory and cache at revision 3.
    EXPECT_EQ(code_of(directories->abort_directory_update("c1")), "ok");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), "null");
    EXPECT_EQ(f.stored_directory().revision, 3u);
    EXPECT_EQ(cached_revision(*directories), 3u);
}

// Verifying asks whether the vault still holds what the caller and the cache believe, and it
// writes nothing whatever the answer.
TEST(DirectoryStore, VerifyingComparesTheStoredEntriesInAnyOrderAtTheCachedRevision) {
    RemoteFolder f;
    f.seed(kAccount, {live(f.local), revoked(f.peer)}, 3);
    auto directories = over_stored(f);
    const DeviceRecord third = device("dev-third");
    const struct {
        const char* name;
        std::string account;
        std::vector<DirectoryEntry> entries;
        const char* result;
    } cases[] = {
        {"the same entries", std::string(kAccount), {live(f.local), revoked(f.peer)}, "ok"},
        {"reordered", std::string(kAccount), {revoked(f.peer), live(f.local)}, "ok"},
        {"one missing", std::string(kAccount), {live(f.local)}, "device_directory_mismatch"},
        {"one more", std::string(kAccount), {live(f.local), revoked(f.peer), live(third)}, "device_directory_mismatch"},
        {"a flag differs", std::string(kAccount), {live(f.local), live(f.peer)}, "device_directory_mismatch"},
        {"one twice instead of two", std::string(kAccount), {live(f.local), live(f.local)},
         "device_directory_mismatch"},
        {"another account", "acct-2", {live(f.local), revoked(f.peer)}, "device_directory_mismatch"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_of(directories->verify_directory(c.account, c.entries)), c.result) << c.name;

    // From here the caller's entries are right and the stored value varies, so each refusal comes
    // from the vault side.
    const std::vector<DirectoryEntry> same{live(f.local), revoked(f.peer)};
    // Kept from before the overwrites below, to serve as the cache of a store over an empty vault
    // at the end.
    const Directory stored = f.stored_directory();
    const struct {
        const char* name;
        Json value;
        const char* result;
    } stored_cases[] = {
        {"a later revision than the cache",
         ct::records::to_value(Directory{1, 4, std::string(kAccount), same}), "device_directory_mismatch"},
        {"version 2", ct::records::to_value(Directory{2, 3, std::string(kAccount), same}),
         "device_directory_mismatch"},
        {"a text", Json("directory"), "invalid_json"},
        {"null", Json(nullptr), "invalid_json"},
        {"an object that fails to read", json_of(R"({"version":1})"), "invalid_json"},
    };
    // The store and its cache at revision 3 stay the same throughout. The first two values hold
    // the right entries and fail on revision and version alone.
    for (const auto& c : stored_cases) {
        f.overwrite(ct::vault::kRemoteDirectoryNamespace, c.value);
        EXPECT_EQ(code_of(directories->verify_directory(kAccount, same)), c.result) << c.name;
        // A value that can't be read is reported and left in place, not repaired from the cache.
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryNamespace), compact(c.value)) << c.name;
    }
    EXPECT_EQ(cached_revision(*directories), 3u);

    // A vault without any directory is a mismatch, whereas a stored null is invalid_json: an
    // absent value and a null are told apart.
    RemoteFolder empty;
    Directories without(empty.vault, stored);
    EXPECT_EQ(code_of(without.verify_directory(kAccount, same)), "device_directory_mismatch");
}

// Replacing is the direct way, for a change that needs no journal. It follows the same rules on
// dropped entries and on the account as staging does.
TEST(DirectoryStore, ReplacingWritesTheNextRevisionAtOnceButNeverOverAnotherWriter) {
    RemoteFolder f;
    f.seed_alone(kAccount, 3);
    auto directories = over_stored(f);
    EXPECT_EQ(code_of(directories->replace_directory(kAccount, {live(f.local), revoked(f.peer)})), "ok");
    EXPECT_EQ(f.stored_directory().revision, 4u);
    EXPECT_EQ(cached_revision(*directories), 4u);
    // The journal's name was never written, not even with null, so the replacement took a single
    // write.
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), "(absent)");
    // The refused calls below have to leave revision 4 in place, as the next steps build on it.
    EXPECT_EQ(code_of(directories->replace_directory(kAccount, {live(f.local)})), "device_directory_mismatch");
    EXPECT_EQ(code_of(directories->replace_directory("acct-2", {live(f.local), revoked(f.peer)})),
              "device_directory_mismatch");

    // Another handle over the same vault moves the directory on.
    const ct::vault::Vault other = ct::vault::testing::open_vault(f.folder.path());
    // Revision 5 is just what this store would write next, so the revision number by itself
    // wouldn't give the conflict away.
    const Json theirs = ct::records::to_value(
        Directory{1, 5, std::string(kAccount), {live(f.local), revoked(f.peer), live(device("dev-third"))}});
    // A write to the metadata names the value it expects to replace, so the current one is read
    // first.
    auto current = ct::vault::get_private_metadata(other, ct::vault::kRemoteDirectoryNamespace);
    ASSERT_TRUE(current.ok());
    ASSERT_EQ(code_of(ct::vault::put_private_metadata(other, ct::vault::kRemoteDirectoryNamespace, theirs, *current)),
              "ok");

    // A valid change by the cached revision 4, but the vault holds another directory by now.
    // Writing would drop dev-third, which the cache doesn't know.
    EXPECT_EQ(code_of(directories->replace_directory(kAccount, {revoked(f.local), revoked(f.peer)})),
              "device_directory_mismatch");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryNamespace), compact(theirs));
    // The cache is not refreshed from the other writer's directory, so it stays at revision 4.
    EXPECT_EQ(cached_revision(*directories), 4u);
}

// With no next revision, a change has to be refused before its first write. A wrap to 0 would make
// the newest directory look like the oldest.
TEST(DirectoryStore, TheTopRevisionRefusesEveryChangeBeforeWriting) {
    RemoteFolder f;
    f.seed_alone(kAccount, kTopRevision);
    auto directories = over_stored(f);
    const std::string before = f.vault_bytes();
    EXPECT_EQ(code_of(directories->replace_directory(kAccount, {live(f.local), live(f.peer)})), "state_unavailable");
    EXPECT_EQ(code_of(directories->stage_directory_update(kAccount, {live(f.local), live(f.peer)}, "c1")),
              "state_unavailable");
    // Builds the journal such a wrap would produce, old at the top and next at 0. In unsigned
    // arithmetic old + 1 equals next, so the roll forward has to test for the top by itself.
    DirectoryJournal journal{"c1", f.stored_directory(), f.stored_directory()};
    journal.next.revision = 0;
    EXPECT_EQ(code_of(ct::remote::roll_forward_directory_update(*f.vault, journal)), "state_unavailable");
    EXPECT_EQ(f.vault_bytes(), before);
    EXPECT_EQ(cached_revision(*directories), kTopRevision);
}

// A roll forward works on what it finds in the vault, so it checks the journal against the rules
// again and accepts the stored directory at old or at next, and nothing else.
TEST(DirectoryStore, ARollForwardChecksItsJournalAndTheStoredDirectoryAsJsonValues) {
    const struct {
        const char* name;
        // Adjusts the journal or the vault before the roll forward, starting from a valid change
        // of revision 3 to 4.
        std::function<void(RemoteFolder&, DirectoryJournal&)> arrange;
        const char* result;
    } cases[] = {
        {"stored at old", [](RemoteFolder&, DirectoryJournal&) {}, "ok"},
        {"stored at next already",
         [](RemoteFolder& f, DirectoryJournal& j) {
             // The state after a stop between the two writes. The directory is in place already,
             // so what remains is clearing the journal.
             f.overwrite(ct::vault::kRemoteDirectoryNamespace, ct::records::to_value(j.next));
         },
         "ok"},
        {"next two revisions on", [](RemoteFolder&, DirectoryJournal& j) { j.next.revision = 5; },
         "device_directory_mismatch"},
        {"next drops an entry", [](RemoteFolder&, DirectoryJournal& j) { j.next.records.clear(); },
         "device_directory_mismatch"},
        {"next of another account", [](RemoteFolder&, DirectoryJournal& j) { j.next.account = "acct-2"; },
         "device_directory_mismatch"},
        {"stored at neither",
         [](RemoteFolder& f, DirectoryJournal& j) {
             // Right account and entries at revision 7, which is neither old nor next, so another
             // change must have come between.
             Directory other = j.old;
             other.revision = 7;
             f.overwrite(ct::vault::kRemoteDirectoryNamespace, ct::records::to_value(other));
         },
         "device_directory_mismatch"},
        {"stored with its revision as a float",
         [](RemoteFolder& f, DirectoryJournal& j) {
             Json value = ct::records::to_value(j.old);
             // As a number 3.0 equals the 3 in old, but as a stored value it differs, and the
             // comparison goes by the value.
             value["revision"] = 3.0;
             f.overwrite(ct::vault::kRemoteDirectoryNamespace, value);
         },
         "device_directory_mismatch"},
    };
    for (const auto& c : cases) {
        RemoteFolder f;
        f.seed_alone(kAccount, 3);
        DirectoryJournal journal = journal_of("c1", f.stored_directory(), {live(f.local), live(f.peer)});
        // Runs before the journal is stored, so that the vault holds the altered journal and not
        // the valid one.
        c.arrange(f, journal);
        f.overwrite(ct::vault::kRemoteDirectoryUpdateNamespace, ct::records::to_value(journal));
        // Snapshots from after the arrangement: a refused roll forward must leave both texts as
        // they are now.
        const std::string journal_text = f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace);
        const std::string directory_text = f.stored_text(ct::vault::kRemoteDirectoryNamespace);
        const bool rolls = std::string_view(c.result) == "ok";

        EXPECT_EQ(code_of(ct::remote::roll_forward_directory_update(*f.vault, journal)), c.result) << c.name;
        // On success the directory is next whether it was written now or before; otherwise it is
        // untouched.
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryNamespace),
                  rolls ? compact(ct::records::to_value(journal.next)) : directory_text)
            << c.name;
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), rolls ? "null" : journal_text) << c.name;
    }
}

// An unreadable journal may still stand for a change that was committed. Clearing or replacing it
// would lose that, so every route reports it and leaves it in place.
TEST(DirectoryStore, AJournalThatFailsToReadIsReportedAndNeverRewritten) {
    for (const char* text : {R"({"id":"c1"})", R"("c1")", "7", R"(["c1"])"}) {
        RemoteFolder f;
        f.seed_alone(kAccount, 3);
        auto directories = over_stored(f);
        // Put in after the store was built, so its cache is valid and the journal is the sole
        // obstacle.
        f.overwrite(ct::vault::kRemoteDirectoryUpdateNamespace, json_of(text));
        EXPECT_EQ(code_of(ct::remote::read_directory_journal(*f.vault)), "invalid_json") << text;
        EXPECT_EQ(code_of(directories->finish_directory_update("c1")), "invalid_json") << text;
        EXPECT_EQ(code_of(directories->abort_directory_update("c1")), "invalid_json") << text;
        EXPECT_EQ(code_of(ct::remote::recover_directory_update(*f.vault, f.db())), "invalid_json") << text;
        // Staging doesn't try to read the journal. It is refused by there being a value at all,
        // hence the different code.
        EXPECT_EQ(code_of(directories->stage_directory_update(kAccount, {live(f.local), live(f.peer)}, "c2")),
                  "directory_update_pending")
            << text;
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), compact(json_of(text))) << text;
        EXPECT_EQ(cached_revision(*directories), 3u) << text;
    }
}

// The roll forward writes the directory and then the journal, so another process can get in
// between. The second write must not cover what that process stored.
TEST(DirectoryStore, AWriterBetweenTheRollForwardsTwoWritesKeepsItsValueAndTheCacheStays) {
    RemoteFolder f;
    f.seed_alone(kAccount, 3);
    auto directories = over_stored(f);
    ASSERT_TRUE(directories->stage_directory_update(kAccount, {live(f.local), live(f.peer)}, "c1").ok());
    const Json theirs = json_of(R"({"written":"by another process"})");
    // The callback runs at the point after the directory write, and replaces the journal just
    // before the store would clear it.
    arm_crash_point("directory.written", CrashAction::run_callback,
                    [&] { f.overwrite(ct::vault::kRemoteDirectoryUpdateNamespace, theirs); });

    // Clearing expects the store's own journal and finds another value, so the call fails although
    // its first write has been made.
    EXPECT_EQ(code_of(directories->finish_directory_update("c1")), "remote_metadata_unavailable");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), compact(theirs));
    // The cache moves after both writes have succeeded, so here it stays at 3.
    EXPECT_EQ(cached_revision(*directories), 3u);
}

// An exception while the store is in use leaves it unknown how far the change got. From then on
// the store refuses its calls rather than answer from a cache that may be wrong.
TEST(DirectoryStore, AHolderLeavingByAnExceptionMarksTheStoreWhileAbortStillWorks) {
    RemoteFolder f;
    f.seed_alone(kAccount, 3);
    auto directories = over_stored(f);
    ASSERT_TRUE(directories->stage_directory_update(kAccount, {live(f.local), live(f.peer)}, "c1").ok());
    // Throws inside finish before the directory is written, as the stored revision 3 at the end
    // shows.
    arm_crash_point("directory.committed", CrashAction::throw_error);
    // The cast discards the result on purpose, since the call is expected to throw.
    EXPECT_THROW((void)directories->finish_directory_update("c1"), CrashPointReached);

    const std::vector<DirectoryEntry> two{live(f.local), live(f.peer)};
    // Reading and verifying are refused like the changes, and so is another try at finishing c1.
    EXPECT_EQ(code_of(directories->replace_directory(kAccount, two)), "state_unavailable");
    EXPECT_EQ(code_of(directories->verify_directory(kAccount, {live(f.local)})), "state_unavailable");
    EXPECT_EQ(code_of(directories->stage_directory_update(kAccount, two, "c2")), "state_unavailable");
    EXPECT_EQ(code_of(directories->finish_directory_update("c1")), "state_unavailable");
    EXPECT_EQ(code_of(directories->cached_directory()), "state_unavailable");
    // Aborting is the exception: it still clears the journal, so a failed change can be taken back
    // on a marked store.
    EXPECT_EQ(code_of(directories->abort_directory_update("c1")), "ok");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), "null");
    EXPECT_EQ(f.stored_directory().revision, 3u);
}

// Clearing compares the whole stored value with the journal it was given and replaces it with null
// just when they are equal.
TEST(DirectoryStore, ClearingAJournalExpectsExactlyItsValue) {
    RemoteFolder f;
    f.seed_alone(kAccount, 3);
    const DirectoryJournal journal = journal_of("c1", f.stored_directory(), {live(f.local), live(f.peer)});
    // The same change under another id, so the id is the one difference the comparison can find.
    const DirectoryJournal other = journal_of("c2", f.stored_directory(), {live(f.local), live(f.peer)});
    f.overwrite(ct::vault::kRemoteDirectoryUpdateNamespace, ct::records::to_value(other));
    EXPECT_EQ(code_of(ct::remote::clear_directory_journal(*f.vault, journal)), "remote_metadata_unavailable");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), compact(ct::records::to_value(other)));
    EXPECT_EQ(code_of(ct::remote::clear_directory_journal(*f.vault, other)), "ok");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), "null");
}

// Recovery asks the database whether the journal's change was committed, and that decides what
// becomes of the journal.
TEST(DirectoryStore, RecoveryFailsWhenTheCommitQueryFailsAndKeepsTheJournal) {
    RemoteFolder f;
    f.seed_alone(kAccount, 3);
    auto directories = over_stored(f);
    ASSERT_TRUE(directories->stage_directory_update(kAccount, {live(f.local), live(f.peer)}, "c1").ok());
    const std::string journal = f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace);
    // Makes the commit query itself fail. That differs from an answer of not committed: taking it
    // for one would throw away a change the database may have kept.
    f.exec("DROP TABLE directory_commits");
    EXPECT_EQ(code_of(ct::remote::recover_directory_update(*f.vault, f.db())), "state_unavailable");
    // The journal has to survive, so that a later recovery can decide with a working query.
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryUpdateNamespace), journal);
}

}  // namespace
}  // namespace ct::remote::testing
