/*
 * Exercises the hash chain of mirrored audit entries, the sealed checkpoint with its committed and
 * pending heads, and the receipts that tie a chain to the local audit log. The fixture grows a
 * chain in memory, mirrors entries into the log through the store, and keeps the head after each
 * entry, so heads[n] is the head at sequence n. Tests then call the store's operations and read
 * the checkpoint back from the vault itself. Outcomes are compared as code strings, with "ok" for
 * success, so a failure of the wrong kind is caught too.
 */
#include "ct-vault/authenticated_metadata.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-vault/audit_log.hpp"
#include "ct-vault/private_metadata.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"
#include "fixtures.hpp"

namespace ct::vault {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Checkpoint for failed comparisons to print readable heads. substr(0, 8) just clips a hash
// shorter than eight characters.
void PrintTo(const Checkpoint& c, std::ostream* os) {
    *os << "{committed " << c.committed.seq << " " << c.committed.hash.substr(0, 8) << ", pending ";
    if (c.pending)
        *os << c.pending->seq << " " << c.pending->hash.substr(0, 8) << "}";
    else
        *os << "none}";
}

namespace {

using namespace testing;
using base::json::Json;
using base::json::JsonBox;

// Dereferences the parse result without checking it, so the text must be valid JSON.
Json read_json(std::string_view text) { return base::json::parse(text)->release(); }

// Folds a result into one string. An error that carries no code gives "(no code)", which matches
// none of the expected values, so it fails a comparison instead of throwing.
template <typename T>
std::string code_of(const base::Result<T>& r) {
    return r.ok() ? "ok" : r.error().code.value_or("(no code)");
}

using testing::file_text;
// Members are built in the order declared: tmp must exist before the vault that lives in it, and
// the vault before the store. The store shares the vault handle, so a test can alter the files
// behind it and watch the store react.
class AuthenticatedMetadata : public ::testing::Test {
  protected:
    TempDir tmp;
    std::shared_ptr<Vault> vault = std::make_shared<Vault>(make_unlocked_vault(tmp.path()));
    std::shared_ptr<AuthenticatedMetadataStore> store = make_vault_metadata_store(vault);
    std::vector<Json> chain;  // the store's entries, as it would keep them
    // Begins with genesis, so heads is one longer than chain while its back is the previous head
    // for the next entry.
    std::vector<AuditHead> heads{AuditHead::genesis()};

    // Adds the next chain entry and, unless told otherwise, its mirror line.
    void add_entry(const char* op, bool mirror = true) {
        Json entry = Json::object();
        entry["op"] = op;
        // The entry is not in chain yet, so the first one gets 0 + 1 = 1 and links to the genesis
        // hash.
        entry["audit_seq"] = chain.size() + 1;
        entry["remote_prev_hash"] = heads.back().hash;
        // Taken before remote_hash exists. The previous hash set above does not count as entry
        // content either, so what is hashed after the previous hash is just op and audit_seq.
        auto hash = mirror_entry_hash(entry, heads.back().hash);
        ASSERT_TRUE(hash.ok());
        entry["remote_hash"] = *hash;
        // Without a mirror line the chain and heads still advance, which gives an entry that the
        // local log knows nothing about.
        if (mirror) {
            ASSERT_EQ(code_of(store->append_audit(entry)), "ok");
        }
        chain.push_back(entry);
        // chain already holds the new entry, so the head's seq equals that entry's audit_seq.
        heads.push_back(AuditHead{chain.size(), *hash});
    }

    // Reads from the vault, not through the store. A failed read and an absent checkpoint both
    // return nullopt; the EXPECT is what tells them apart.
    std::optional<Checkpoint> stored() {
        auto got = read_audit_checkpoint(*vault);
        EXPECT_TRUE(got.ok()) << code_of(got);
        return got.ok() && *got ? std::optional<Checkpoint>((*got)->checkpoint) : std::nullopt;
    }
    // Puts the vault in a starting state without going through the store's transitions. The value
    // read first is handed to the put as the one being replaced. Asking for no checkpoint when
    // none is stored does nothing.
    void set_checkpoint(const std::optional<Checkpoint>& next) {
        auto before = get_private_metadata(*vault, kRemoteAuditCheckpointNamespace);
        ASSERT_TRUE(before.ok());
        const Json value = next ? *checkpoint_to_json(*next) : Json(nullptr);
        if (next) {
            ASSERT_TRUE(put_private_metadata(*vault, kRemoteAuditCheckpointNamespace, value, *before).ok());
        } else if (*before) {
            // No way to delete a namespace: start again on a fresh vault file.
            write_sealed_vault(tmp.path(), VaultData{});
        }
    }
    // The stored value as compact text, for checks on member order and exact shape that stored()
    // would hide. A failed read also gives "(none)".
    std::string stored_text() {
        auto got = get_private_metadata(*vault, kRemoteAuditCheckpointNamespace);
        return got.ok() && *got ? base::json::to_std(base::json::write_compact(***got)) : "(none)";
    }
    // Replaces only the first occurrence, so the search text must single out the place meant. The
    // temporary stream closes at the end of its statement, so the new text is on disk before the
    // next read.
    void rewrite_log(const std::string& from, const std::string& to) {
        std::string text = file_text(vault->audit_path);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
        std::ofstream(vault->audit_path, std::ios::binary | std::ios::trunc) << text;
    }
};

// Pins the hashed form to a fixed digest: members are sorted, 1.50 becomes 1.5, the escape becomes
// the raw character, and ts, pid and both remote hashes are left out. Changing any of this would
// change the hash of entries already stored. 9007199254740992 is 2^53, one past the largest
// integer that JSON numbers carry exactly as doubles, hence the refusal.
TEST_F(AuthenticatedMetadata, MirrorEntryHashCoversThePreviousHashAndTheCanonicalEntry) {
    // sha256("0"*64 + '{"audit_seq":1,"n":1.5,"op":"approval_created","z":"é"}')
    const Json line = read_json(R"({"z":"\u00e9","op":"approval_created","n":1.50,"audit_seq":1,"ts":"t","pid":7,
        "remote_prev_hash":"0000000000000000000000000000000000000000000000000000000000000000","remote_hash":"h"})");
    auto hash = mirror_entry_hash(line, kGenesisHash);
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(*hash, "2797099bb5fadbf71de8670182713535bafb7c2063b69b29a2b4cafeff74a74c");
    // A record with no canonical form gives the canonical writer's code.
    EXPECT_EQ(code_of(mirror_entry_hash(read_json(R"({"n":9007199254740992})"), kGenesisHash)), "invalid_json");
    EXPECT_EQ(store->store_name(), "vault_authenticated_metadata");
}

// With nothing stored and nothing mirrored, the given genesis head is taken over as committed.
TEST_F(AuthenticatedMetadata, AFreshReconcileStoresTheGenesisCheckpoint) {
    EXPECT_EQ(code_of(store->reconcile_audit_checkpoint(AuditHead::genesis())), "ok");
    // Inside the vault the checkpoint is a JSON value, so its members are in byte order.
    EXPECT_EQ(stored_text(), R"({"committed":{"hash":")" + std::string(kGenesisHash) +
                                 R"(","seq":0},"pending":null,"version":1})");
    // Reconciling again with the same head writes nothing.
    const std::string sealed = file_text(vault->vault_path);
    EXPECT_EQ(code_of(store->reconcile_audit_checkpoint(AuditHead::genesis())), "ok");
    // Sealing the same data again gives other bytes, so an identical file shows that no write took
    // place.
    EXPECT_EQ(file_text(vault->vault_path), sealed);
}

// Without a stored checkpoint there is nothing to compare the head with, so the log has to back
// it. Each refusal must leave the vault as it was, or the next call would no longer be a first
// reconcile.
TEST_F(AuthenticatedMetadata, AFirstReconcileChecksTheLocalLog) {
    add_entry("approval_created");
    // An empty chain next to a mirrored entry: the store was replaced.
    EXPECT_EQ(code_of(store->reconcile_audit_checkpoint(AuditHead::genesis())), "audit_checkpoint_mismatch");
    EXPECT_EQ(code_of(store->reconcile_audit_checkpoint(AuditHead{0, std::string(64, 'a')})),
              "audit_checkpoint_mismatch");
    // Entry 2 gets no line, so heads[2] cannot be backed by the log while heads[1] still can.
    add_entry("approval_decided", /*mirror=*/false);
    EXPECT_EQ(code_of(store->reconcile_audit_checkpoint(heads[2])), "audit_receipt_missing");
    // None of the three refused heads was stored.
    EXPECT_EQ(stored_text(), "(none)");
    EXPECT_EQ(code_of(store->reconcile_audit_checkpoint(heads[1])), "ok");
    EXPECT_EQ(stored(), (Checkpoint{1, heads[1], std::nullopt}));
}

// Each row sets a checkpoint, runs one step and compares both the code and what is stored
// afterwards. Both entries are mirrored because the row that starts without a checkpoint needs a
// log line for H1.
TEST_F(AuthenticatedMetadata, EveryTransitionOfTheCheckpoint) {
    add_entry("approval_created");
    add_entry("approval_decided");
    const AuditHead h0 = heads[0], h1 = heads[1], h2 = heads[2];
    // A head that belongs to no entry of this chain.
    const AuditHead other{7, std::string(64, 'f')};
    using Step = std::function<base::Status(AuthenticatedMetadataStore&)>;
    // before and after are the whole stored checkpoint, nullopt for none. Where they are equal,
    // the step must also not write.
    struct Row {
        const char* name;
        std::optional<Checkpoint> before;
        Step step;
        std::string code;
        std::optional<Checkpoint> after;
    };
    const Checkpoint committed_h0{1, h0, std::nullopt};
    // The state between begin and commit. If the work stops here, reconcile settles it: head H1
    // moves the checkpoint forward, head H0 drops the pending one.
    const Checkpoint pending_h1{1, h0, h1};
    // A base equal to the pending head counts as proof that it was reached, so begin (H1, H2) over
    // pending H1 commits H1 and leaves H2 pending. H2 as base matches neither head and is refused.
    // Repeating a commit or an abort succeeds without change, so a caller may retry.
    const Row rows[] = {
        {"none, reconcile H1", std::nullopt, [&](auto& s) { return s.reconcile_audit_checkpoint(h1); }, "ok",
         Checkpoint{1, h1, std::nullopt}},
        {"begin (H0, H1)", committed_h0, [&](auto& s) { return s.begin_audit_checkpoint(h0, h1); }, "ok", pending_h1},
        {"commit (H1)", pending_h1, [&](auto& s) { return s.commit_audit_checkpoint(h1); }, "ok",
         Checkpoint{1, h1, std::nullopt}},
        {"abort (H0)", pending_h1, [&](auto& s) { return s.abort_audit_checkpoint(h0); }, "ok", committed_h0},
        {"begin (H1, H2) over pending H1", pending_h1, [&](auto& s) { return s.begin_audit_checkpoint(h1, h2); }, "ok",
         Checkpoint{1, h1, h2}},
        {"reconcile with pending H1", pending_h1, [&](auto& s) { return s.reconcile_audit_checkpoint(h1); }, "ok",
         Checkpoint{1, h1, std::nullopt}},
        {"reconcile with committed H0", pending_h1, [&](auto& s) { return s.reconcile_audit_checkpoint(h0); }, "ok",
         committed_h0},
        {"reconcile with another head", pending_h1, [&](auto& s) { return s.reconcile_audit_checkpoint(h2); },
         "audit_checkpoint_mismatch", pending_h1},
        {"reconcile with an unknown head", committed_h0,
         [&](auto& s) { return s.reconcile_audit_checkpoint(other); }, "audit_checkpoint_mismatch", committed_h0},
        {"begin (H0, H0)", committed_h0, [&](auto& s) { return s.begin_audit_checkpoint(h0, h0); }, "ok", committed_h0},
        {"commit repeated", committed_h0, [&](auto& s) { return s.commit_audit_checkpoint(h0); }, "ok", committed_h0},
        {"abort without pending", committed_h0, [&](auto& s) { return s.abort_audit_checkpoint(h0); }, "ok",
         committed_h0},
        {"begin from an unknown base", pending_h1, [&](auto& s) { return s.begin_audit_checkpoint(h2, other); },
         "audit_checkpoint_mismatch", pending_h1},
        {"commit (H2) while pending H1", pending_h1, [&](auto& s) { return s.commit_audit_checkpoint(h2); },
         "audit_checkpoint_mismatch", pending_h1},
        {"abort (H1) while committed H0", pending_h1, [&](auto& s) { return s.abort_audit_checkpoint(h1); },
         "audit_checkpoint_mismatch", pending_h1},
        {"begin without checkpoint", std::nullopt, [&](auto& s) { return s.begin_audit_checkpoint(h0, h1); },
         "audit_checkpoint_mismatch", std::nullopt},
        {"commit without checkpoint", std::nullopt, [&](auto& s) { return s.commit_audit_checkpoint(h1); },
         "audit_checkpoint_mismatch", std::nullopt},
        {"abort without checkpoint", std::nullopt, [&](auto& s) { return s.abort_audit_checkpoint(h0); },
         "audit_checkpoint_mismatch", std::nullopt},
    };
    for (const Row& row : rows) {
        set_checkpoint(row.before);
        // Read after set_checkpoint, so only the step itself can make the file differ.
        const std::string sealed = file_text(vault->vault_path);
        EXPECT_EQ(code_of(row.step(*store)), row.code) << row.name;
        EXPECT_EQ(stored(), row.after) << row.name;
        if (row.after == row.before) {  // nothing to change: nothing written
            // Comparing inside EXPECT_TRUE keeps the sealed bytes out of the failure message.
            EXPECT_TRUE(file_text(vault->vault_path) == sealed) << row.name << ": the vault was written";
        }
    }
}

// Values are put in the vault as raw JSON, then a reconcile with the genesis head shows whether
// they were understood: the readable ones all commit genesis, so any other answer comes from the
// shape.
TEST_F(AuthenticatedMetadata, UnreadableCheckpointsAreMismatches) {
    const std::string genesis = R"({"seq":0,"hash":")" + std::string(kGenesisHash) + R"("})";
    // The positional form of the same head: sequence first, then hash.
    const std::string genesis_array = R"([0,")" + std::string(kGenesisHash) + R"("])";
    struct Case {
        std::string stored;
        const char* code;
    };
    // An object may omit pending, but the array form needs all three places. An extra member is
    // passed over inside a head yet refused at the top level, and version has to be the integer 1,
    // not 1.0.
    const Case cases[] = {
        {R"({"version":1,"committed":)" + genesis + R"(,"pending":null})", "ok"},
        {R"({"version":1,"committed":)" + genesis + "}", "ok"},
        {"[1," + genesis_array + ",null]", "ok"},
        {R"({"version":1,"committed":{"seq":0,"hash":")" + std::string(kGenesisHash) + R"(","note":1}})", "ok"},
        {R"({"version":2,"committed":)" + genesis + R"(,"pending":null})", "audit_checkpoint_mismatch"},
        {R"({"version":1,"committed":)" + genesis + R"(,"pending":null,"extra":0})", "audit_checkpoint_mismatch"},
        {R"({"version":1.0,"committed":)" + genesis + "}", "audit_checkpoint_mismatch"},
        {R"({"version":1,"pending":null})", "audit_checkpoint_mismatch"},
        {R"({"version":1,"committed":{"seq":0}})", "audit_checkpoint_mismatch"},
        {R"({"version":1,"committed":[0,"a","b"]})", "audit_checkpoint_mismatch"},
        {R"({"version":1,"committed":{"seq":-1,"hash":"x"}})", "audit_checkpoint_mismatch"},
        {"[1," + genesis_array + "]", "audit_checkpoint_mismatch"},
        {"\"checkpoint\"", "audit_checkpoint_mismatch"},
    };
    for (const auto& c : cases) {
        // A new vault for each case, so the put can state that no earlier value exists.
        write_sealed_vault(tmp.path(), VaultData{});
        ASSERT_TRUE(put_private_metadata(*vault, kRemoteAuditCheckpointNamespace, read_json(c.stored), std::nullopt).ok());
        EXPECT_EQ(code_of(store->reconcile_audit_checkpoint(AuditHead::genesis())), c.code) << c.stored;
    }
}

TEST_F(AuthenticatedMetadata, CheckpointWritesAreCompareAndSwap) {
    ASSERT_EQ(code_of(store->reconcile_audit_checkpoint(AuditHead::genesis())), "ok");
    // Kept as the outdated value: the begin below stores a newer checkpoint, after which this one
    // no longer matches.
    auto before = read_audit_checkpoint(*vault);
    ASSERT_TRUE(before.ok() && *before);
    add_entry("approval_created");
    ASSERT_EQ(code_of(store->begin_audit_checkpoint(heads[0], heads[1])), "ok");
    // A writer holding the older value loses rather than overwriting the newer one.
    EXPECT_EQ(code_of(write_audit_checkpoint(*vault, Checkpoint{1, heads[0], std::nullopt}, *before)),
              "audit_unavailable");
    // The pending head written by begin survives the losing write.
    EXPECT_EQ(stored(), (Checkpoint{1, heads[0], heads[1]}));
    // A head that the vault could not store unchanged is a serialisation failure.
    Checkpoint bad{1, AuditHead{1, "\xFF"}, std::nullopt};
    // The byte 0xFF never occurs in UTF-8. A checkpoint is stored, so the nullopt passed as
    // earlier value would not match either; the code shows that the new value is converted first.
    EXPECT_EQ(code_of(write_audit_checkpoint(*vault, bad, std::nullopt)), "invalid_json");
}

// Failing to read or write has its own code, apart from the mismatch codes. The first handle is
// built from paths alone and never unlocked.
TEST_F(AuthenticatedMetadata, AnUnreadableVaultOrLogIsUnavailable) {
    auto locked = std::make_shared<Vault>(build_data_dir_paths(tmp.path()));
    auto locked_store = make_vault_metadata_store(locked);
    EXPECT_EQ(code_of(locked_store->reconcile_audit_checkpoint(AuditHead::genesis())), "audit_unavailable");
    EXPECT_EQ(code_of(locked_store->commit_audit_checkpoint(AuditHead::genesis())), "audit_unavailable");

    add_entry("approval_created");
    // Appended, so the good line stays intact and the unparsable one alone decides the outcome.
    std::ofstream(vault->audit_path, std::ios::app) << "not json\n";
    EXPECT_EQ(code_of(store->verify_audit_receipts(chain)), "audit_unavailable");
    EXPECT_EQ(code_of(store->reconcile_audit_checkpoint(heads[1])), "audit_unavailable");
    std::filesystem::remove(vault->audit_path);
    // A directory in the log's place makes opening it for writing fail even for root, whom
    // permission bits would not stop.
    std::filesystem::create_directory(vault->audit_path);
    EXPECT_EQ(code_of(store->append_audit(chain[0])), "audit_unavailable");
}

TEST_F(AuthenticatedMetadata, ReceiptsMatchTheChain) {
    for (const char* op : {"approval_created", "approval_decided", "approval_consumed"})
        add_entry(op);
    EXPECT_EQ(code_of(store->verify_audit_receipts(chain)), "ok");
    // An empty chain asks for no lines, although the log holds three.
    EXPECT_EQ(code_of(store->verify_audit_receipts({})), "ok");
    // Lines of other records, and of entries no longer in the chain, are passed over.
    ASSERT_TRUE(append_audit_record(*vault, read_json(R"({"op":"get","ok":true})")).ok());
    EXPECT_EQ(code_of(store->verify_audit_receipts({chain[0], chain[1]})), "ok");

    // A store entry carrying legacy_seq matches its line without it.
    std::vector<Json> legacy = chain;
    legacy[1]["legacy_seq"] = 42;
    EXPECT_EQ(code_of(store->verify_audit_receipts(legacy)), "ok");
    // An entry that says something else than its line does not.
    std::vector<Json> altered = chain;
    // Only op changes; the entry keeps its old remote_hash, so a check that merely looked up
    // hashes would miss it.
    altered[1]["op"] = "approval_denied";
    EXPECT_EQ(code_of(store->verify_audit_receipts(altered)), "audit_receipt_mismatch");
    // A later entry without a line of its own.
    add_entry("approval_executed", /*mirror=*/false);
    EXPECT_EQ(code_of(store->verify_audit_receipts(chain)), "audit_receipt_missing");
    std::vector<Json> no_hash = chain;
    // Index 3 is the entry without a line. Removing its hash turns the answer from missing into
    // mismatch, so the field is required before a line is sought.
    no_hash[3].erase("remote_hash");
    EXPECT_EQ(code_of(store->verify_audit_receipts(no_hash)), "audit_receipt_mismatch");
}

// Entry 1 has no line while 2 and 3 do. The oldest line present marks where receipts begin to be
// demanded.
TEST_F(AuthenticatedMetadata, EditedOrMissingMirrorLines) {
    add_entry("approval_created", /*mirror=*/false);  // rotated away long ago
    add_entry("approval_decided");
    add_entry("approval_consumed");
    // Entries older than the oldest retained line are not required.
    EXPECT_EQ(code_of(store->verify_audit_receipts(chain)), "ok");
    // A chain whose entries have no line at all.
    EXPECT_EQ(code_of(store->verify_audit_receipts({chain[0]})), "audit_receipt_missing");

    // An edited member of a line: the chain check and the head check both see it.
    rewrite_log("\"op\":\"approval_consumed\"", "\"op\":\"approval_canceled\"");
    // The line keeps its remote_hash, but its content no longer hashes to that value.
    EXPECT_EQ(code_of(store->verify_audit_receipts(chain)), "audit_receipt_mismatch");
    EXPECT_EQ(code_of(verify_local_head(*vault, heads[3])), "audit_receipt_mismatch");
    EXPECT_EQ(code_of(verify_local_head(*vault, heads[2])), "ok");
    // Its time and process are not part of the entry.
    rewrite_log("\"op\":\"approval_canceled\"", "\"op\":\"approval_consumed\"");
    const std::string text = file_text(vault->audit_path);
    const auto ts = text.rfind("\"ts\":\"");
    ASSERT_NE(ts, std::string::npos);
    // Ten characters are the six of the key with its opening quote plus the four-digit year.
    rewrite_log(text.substr(ts, 10), "\"ts\":\"1999");
    EXPECT_EQ(code_of(store->verify_audit_receipts(chain)), "ok");
    EXPECT_EQ(code_of(verify_local_head(*vault, heads[3])), "ok");

    // A line without its previous hash cannot verify.
    rewrite_log("\"remote_prev_hash\":\"" + heads[2].hash + "\",", "");
    // The line for this head is still present, so the answer is a mismatch and not a missing
    // receipt.
    EXPECT_EQ(code_of(verify_local_head(*vault, heads[3])), "audit_receipt_mismatch");
}

// The head's value form holds exactly its two members, whatever the object it was read from.
TEST(AuditHeadValue, HoldsSeqAndHashOnly) {
    const std::string hash(64, 'c');
    // Covers both readable forms, the object with a member too many and the positional array.
    for (const char* text : {R"({"seq":7,"hash":"HASH","extra":true})", R"([7,"HASH"])"}) {
        std::string input(text);
        // Replaces the four-letter marker by a hash of full length.
        input.replace(input.find("HASH"), 4, hash);
        const auto head = read_audit_head(Json::parse(input));
        ASSERT_TRUE(head.ok()) << input;
        const Json value = audit_head_to_value(*head);
        // Two members, so "extra" was dropped: the value is built from the head, not copied from
        // the input.
        EXPECT_EQ(value.size(), 2u);
        EXPECT_EQ(value.at("seq"), Json(7));
        EXPECT_EQ(value.at("hash"), Json(base::json::String(hash.c_str())));
        // The written form reads back to an equal head.
        EXPECT_EQ(read_audit_head(value).value(), *head);
    }
}

}  // namespace
}  // namespace ct::vault
