/*
 * Ties the vault's local audit log to the head of the remote audit chain. A checkpoint in the
 * vault's private metadata holds the committed head and, during a change, the pending one: begin
 * records the move, commit or abort ends it, and reconcile settles what an interrupted run left
 * behind. Receipt checks then match chain entries against the mirrored log lines by `remote_hash`,
 * as text where both sides are in the plain form and as JSON trees otherwise. The text path gives
 * the right answer only while the functions that build listed entries produce the same bytes as a
 * log line without its time and process members. Failures come back as coded errors that separate
 * an unreadable log or metadata, a checkpoint mismatch, and a missing or differing receipt.
 */
#include "ct-vault/authenticated_metadata.hpp"

#include <memory>
#include <optional>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/canonical_json.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/json_equal.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/plain_json.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/random.hpp"
#include "ct-base/result.hpp"
#include "ct-base/utf.hpp"
#include "ct-vault/audit_lines.hpp"
#include "ct-vault/audit_log.hpp"
#include "ct-vault/chain_receipts.hpp"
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

// Whether the lines hold the head's own line, its hash following from it.
Status head_among_lines(const AuditLines& log, const AuditHead& head);

constexpr std::string_view kStoreName = "vault_authenticated_metadata";

// The value must be a string, which callers check first. The view lasts as long as the value it
// was taken from.
std::string_view text_of(const Json& v) {
    const auto& s = v.get_ref<const base::json::String&>();
    return {s.data(), s.size()};
}

// A non-negative integer, whether the reader kept it unsigned or code built it signed.
std::optional<std::uint64_t> whole_number(const Json& v) {
    // Unsigned is tested first because the library also counts unsigned values as integers: one
    // above the signed range would come out negative in the branch below and be refused. Negative
    // numbers, fractions and other types give nullopt.
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Works on a copy, so the caller's record keeps its members; a name that is absent is simply
// passed over.
Json without(const Json& object, std::initializer_list<std::string_view> names) {
    Json out = object;
    for (const std::string_view name : names)
        out.erase(base::json::String(name.data(), name.size()));
    return out;
}

using SharedLines = std::shared_ptr<const AuditLines>;

// Whatever went wrong in reading, be it the file, its JSON or a line that is no object, callers
// see the one code for an unavailable log.
Result<SharedLines> read_local_lines(const Vault& vault) {
    auto lines = read_all_audit_lines(vault);
    if (!lines.ok())
        return coded_error(kAuditUnavailable);
    return std::move(*lines);
}

// A hash for the index of chain hashes: they are hexadecimal SHA-256 digests (the chain's walk
// has checked each against its entry), so some of their bytes spread as well as all of them
// would; any other text only makes its own buckets longer, never a wrong answer.
struct DigestTextHash {
    std::size_t operator()(std::string_view text) const noexcept {
        // The second load below reads bytes 16 to 23, so shorter texts must take the standard hash
        // instead.
        if (text.size() < 24)
            return std::hash<std::string_view>()(text);
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, text.data(), sizeof a);
        std::memcpy(&b, text.data() + 16, sizeof b);
        return static_cast<std::size_t>((a ^ (b * 0x9E3779B97F4A7C15ULL)) + text.size());
    }
};

// The receipt check, over entries that `Entries` presents: hash(i), the entry's
// `remote_hash` when it is text; same(line, i), whether the line's record without `ts` and
// `pid` is the entry without `legacy_seq`; audit_seq(i), the entry's `audit_seq` as a whole
// number.
template <typename Entries>
Status verify_receipts_of(const AuditLines& log, const Entries& entries) {
    // remote_hash -> position of the entry (a repeated hash names the later entry), and
    // whether a line of the log carried that hash.
    struct Indexed {
        // Zero-based position in `entries`; sequence numbers in this check start at one.
        std::size_t position;
        bool received;
    };
    const std::size_t count = entries.size();
    // The keys are views into the entries' own texts, so the entries must outlive the index and
    // stay unchanged during the check.
    std::unordered_map<std::string_view, Indexed, DigestTextHash> index;
    index.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (const auto hash = entries.hash(i))
            index.insert_or_assign(*hash, Indexed{i, false});

    // The lowest sequence number that some log line vouches for. Entries from there on must all
    // have a line.
    std::optional<std::uint64_t> oldest;
    for (const AuditLine& line : log.lines) {
        const auto& hash = line.remote_hash;
        if (!hash)
            continue;
        const auto found = index.find(*hash);
        // The log may hold mirrored lines whose hash is not among the given entries; they neither
        // help nor fail the check.
        if (found == index.end())
            continue;
        const std::size_t position = found->second.position;
        // A line that names an entry's hash but differs in content fails at once, even if another
        // line would match.
        if (!entries.same(line, position))
            return coded_error(kAuditReceiptMismatch);
        std::optional<std::uint64_t> seq = entries.audit_seq(position);
        // Without a usable `audit_seq` the number comes from the position of the first entry with
        // this hash, while the index keeps the last. With the same hash at positions 2 and 5, the
        // line is compared with the entry at 5 but counts as sequence 3, which makes the range
        // checked below wider, not narrower.
        if (!seq) {
            for (std::size_t i = 0; i < count && !seq; ++i)
                if (entries.hash(i) == hash)
                    seq = i + 1;
            if (!seq)
                return coded_error(kAuditReceiptMismatch);
        }
        found->second.received = true;
        oldest = oldest ? std::min(*oldest, *seq) : *seq;
    }
    // No line matched any entry: that is fine for an empty chain, and for any other chain it means
    // the receipts are gone.
    if (!oldest)
        return count == 0 ? Status{} : coded_error(kAuditReceiptMissing);
    // Lines older than the oldest retained one may have been rotated away.
    for (std::size_t i = 0; i < count; ++i) {
        // Position i stands for sequence i + 1. With five entries and lines for 3 and 5, `oldest`
        // is 3: entries 1 and 2 are skipped, and entry 4 fails as missing.
        if (i + 1 < *oldest)
            continue;
        const auto hash = entries.hash(i);
        // Entries without a text hash were left out of the index, so this test also keeps the
        // lookup below from throwing.
        if (!hash)
            return coded_error(kAuditReceiptMismatch);
        // Entries that share a hash share one index slot, so a single line serves as the receipt
        // for all of them.
        if (!index.at(*hash).received)
            return coded_error(kAuditReceiptMissing);
    }
    return {};
}

// Entries as trees.
class TreeEntries {
  public:
    // Keeps a reference, not a copy: the vector has to live as long as this adapter.
    explicit TreeEntries(const std::vector<Json>& entries) : entries_(entries) {}
    std::size_t size() const { return entries_.size(); }
    std::optional<std::string_view> hash(std::size_t i) const { return text_member(entries_[i], "remote_hash"); }
    bool same(const AuditLine& line, std::size_t i) const {
        // Each side drops what it alone was given: append_audit_record stamps the time and process
        // on the line, and listed_chain_entry adds `legacy_seq` to an entry without `audit_seq`.
        return base::json::same_json_value_without(*audit_line_record(line), {"ts", "pid"}, entries_[i], {"legacy_seq"});
    }
    std::optional<std::uint64_t> audit_seq(std::size_t i) const {
        // A missing or unusable `audit_seq` gives nullopt, which sends the receipt check to the
        // entry's position instead.
        if (const auto it = entries_[i].find("audit_seq"); it != entries_[i].end())
            return whole_number(*it);
        return std::nullopt;
    }

  private:
    const std::vector<Json>& entries_;
};

// Chain entries: a plain line against a text entry compares by text, any other pair as trees.
class ChainEntries {
  public:
    explicit ChainEntries(const std::vector<ChainEntry>& entries) : entries_(entries) {}
    std::size_t size() const { return entries_.size(); }
    std::optional<std::string_view> hash(std::size_t i) const {
        const ChainEntry& entry = entries_[i];
        // An entry comes either as a listed tree, whose hash is looked up and may be absent or not
        // text, or as text with its hash kept beside it.
        if (entry.listed)
            return text_member(*entry.listed, "remote_hash");
        return std::string_view(entry.entry_hash);
    }
    bool same(const AuditLine& line, std::size_t i) const {
        const ChainEntry& entry = entries_[i];
        // Both plain texts of objects: the same value exactly when the same bytes.
        if (!line.record && !entry.listed && !line.without_time_and_pid.empty())
            return line.without_time_and_pid == entry.text;
        // Built just for a text entry and held in a local, so that the reference chosen below
        // stays valid through the comparison.
        const Json tree = entry.listed ? Json() : chain_entry_tree(entry);
        return base::json::same_json_value_without(*audit_line_record(line), {"ts", "pid"},
                                                   entry.listed ? *entry.listed : tree, {"legacy_seq"});
    }
    std::optional<std::uint64_t> audit_seq(std::size_t i) const {
        const ChainEntry& entry = entries_[i];
        if (!entry.listed)
            return entry.audit_seq;
        if (const auto it = entry.listed->find("audit_seq"); it != entry.listed->end())
            return whole_number(*it);
        return std::nullopt;
    }

  private:
    const std::vector<ChainEntry>& entries_;
};

// Checkpoint moves follow a two-step protocol around a remote change. From committed 4, begin(4,
// 5) stores committed 4 with pending 5; commit(5) then leaves committed 5, while abort(4) leaves
// committed 4, both with nothing pending. If the run stops in between, reconcile compares the head
// the remote store really has with the two stored ones and keeps the one that matches.
class VaultMetadataStore final : public AuthenticatedMetadataStore {
  public:
    explicit VaultMetadataStore(std::shared_ptr<const Vault> vault) : vault_(std::move(vault)) {}

    Status append_audit(const Json& record) override {
        if (!append_audit_record(*vault_, record).ok())
            return coded_error(kAuditUnavailable);
        return {};
    }

    Status verify_audit_receipts(const std::vector<Json>& entries) override {
        CT_ASSIGN_OR_RETURN(const SharedLines log, local_lines());
        return verify_receipts_of(*log, TreeEntries(entries));
    }

    // Accepts a head in three cases: no checkpoint exists yet, it equals the pending head, or it
    // equals the committed one. In each case the head is checked against the local log before
    // anything is written, so a checkpoint is not moved to a head that the log cannot back.
    Status reconcile_audit_checkpoint(const AuditHead& head) override {
        CT_ASSIGN_OR_RETURN(const auto stored, read_audit_checkpoint(*vault_));
        if (!stored) {
            if (head.seq == 0) {
                // An empty chain next to mirrored entries: the store was replaced.
                CT_ASSIGN_OR_RETURN(const SharedLines log, local_lines());
                // Tests for the member itself, not for a text value: any trace of mirroring
                // contradicts a chain that claims to have no entries.
                for (const AuditLine& line : log->lines)
                    if (line.has_remote_hash)
                        return coded_error(kAuditCheckpointMismatch);
            }
            CT_TRY(check_local_head(head));
            return write_audit_checkpoint(*vault_, Checkpoint{1, head, std::nullopt}, std::nullopt);
        }
        const Checkpoint& current = stored->checkpoint;
        // An empty `pending` compares unequal to every head, so this branch needs a change that
        // was begun.
        if (current.pending == head) {
            // The store committed but the vault was not told.
            CT_TRY(check_local_head(head));
            return write_audit_checkpoint(*vault_, Checkpoint{1, head, std::nullopt}, stored);
        }
        // The head did not move, so a leftover pending head is dropped; with none left over,
        // nothing is written.
        if (current.committed == head) {
            CT_TRY(check_local_head(head));
            if (current.pending)  // the store commit never happened
                return write_audit_checkpoint(*vault_, Checkpoint{1, head, std::nullopt}, stored);
            return {};
        }
        // The remote head is neither where the vault left it nor where it was about to go, as
        // after a rollback or a change made without this vault.
        return coded_error(kAuditCheckpointMismatch);
    }

    Status reconcile_and_verify_receipts(const AuditHead& head, const std::vector<Json>& entries) override {
        // The caller holds the remote state lock, so no mirror line is added between the two
        // checks: the log the first one read is the log the second one would read.
        Hold hold(*this);
        // Runs first because a head that does not fit the checkpoint makes the receipts pointless
        // to compare; its log read is then reused by the receipt check.
        CT_TRY(reconcile_audit_checkpoint(head));
        return verify_audit_receipts(entries);
    }

    // reconcile_and_verify_receipts over chain entries, comparing plain pairs by text.
    Status reconcile_and_verify_chain(const AuditHead& head, const std::vector<ChainEntry>& entries) {
        Hold hold(*this);
        CT_TRY(reconcile_audit_checkpoint(head));
        // May be the first read of the log here: with a stored checkpoint and a head of sequence
        // 0, reconciling settles the matter without it.
        CT_ASSIGN_OR_RETURN(const SharedLines log, local_lines());
        return verify_receipts_of(*log, ChainEntries(entries));
    }

    // Records the intended move before the remote store changes, so that a later reconcile can
    // recognise either outcome. With committed 4 and pending 5 stored, begin(5, 6) leaves
    // committed 5 and pending 6.
    Status begin_audit_checkpoint(const AuditHead& from, const AuditHead& to) override {
        CT_ASSIGN_OR_RETURN(const auto stored, read_audit_checkpoint(*vault_));
        if (!stored)
            return coded_error(kAuditCheckpointMismatch);
        // A pending head equal to `from` is a commit step that was not recorded: it becomes
        // the committed head.
        if (stored->checkpoint.pending != from && stored->checkpoint.committed != from)
            return coded_error(kAuditCheckpointMismatch);
        // Nothing is to move, so the stored checkpoint stays as it is, including any pending head
        // it holds.
        if (to == from)
            return {};
        return write_audit_checkpoint(*vault_, Checkpoint{1, from, to}, stored);
    }

    // Succeeds only for the head that begin announced, or as a harmless repeat of a finished
    // commit; a head that was never announced is refused.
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

    // Gives up a pending move by writing the committed head back alone. `from` has to be the
    // committed head, and a repeat finds nothing pending and succeeds without a write.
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
    // The caller holds the remote state lock, so no mirror line is added between the two
    // checks: the log the first one read is the log the second one would read.
    struct Hold {
        VaultMetadataStore& store;
        explicit Hold(VaultMetadataStore& s) : store(s) { store.holding_ = true; }
        // As a destructor this runs on the early failure returns too. Dropping the lines matters
        // as much as clearing the flag: otherwise a later check would judge an outdated log.
        ~Hold() {
            store.holding_ = false;
            store.held_.reset();
        }
    };

    // The log's lines: read now, or, inside reconcile_and_verify_receipts, the one read that
    // its checks share (made by the first of them that needs it).
    Result<SharedLines> local_lines() {
        // A failed read is kept like a good one, so every check within one hold sees the same
        // outcome.
        if (held_)
            return *held_;
        Result<SharedLines> out = read_local_lines(*vault_);
        if (holding_)
            held_.emplace(out);
        return out;
    }

    Status check_local_head(const AuditHead& head) {
        // Sequence 0 has no line to look for; verify_local_head compares its hash with the genesis
        // hash without reading the log.
        if (head.seq == 0)
            return verify_local_head(*vault_, head);
        CT_ASSIGN_OR_RETURN(const SharedLines log, local_lines());
        return head_among_lines(*log, head);
    }

    // Set by Hold for the length of one combined check; while it is false, each call of
    // local_lines reads the files again.
    bool holding_ = false;
    // The outer optional says whether a read took place, the inner result whether it worked.
    std::optional<Result<SharedLines>> held_;
        std::shared_ptr<const Vault> vault_;
};

}  // namespace

Json audit_head_to_value(const AuditHead& head) {
    Json out = Json::object();
    out["seq"] = head.seq;
    out["hash"] = base::json::String(head.hash.data(), head.hash.size());
    return out;
}

// Takes a head as the pair [seq, hash] or as an object. The pair must have exactly two elements,
// while further members of an object are ignored. For example [3, "ab"] and {"seq":3,"hash":"ab"}
// read the same.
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

// Stricter than the head reader: an array needs all three elements, and an object with an unknown
// member is refused. `pending` may be null, or left out of an object; both mean that no change is
// under way.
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
    // A value that is neither array nor object leaves the pointers null and ends here. A version
    // of the wrong type reads as nullopt, which differs from 1 and is refused too.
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
    // JSON text has to be valid UTF-8, so a hash with other bytes is turned away before a value is
    // built from it.
    const auto storable = [](const AuditHead& h) { return base::is_valid_utf8(h.hash); };
    if (!storable(checkpoint.committed) || (checkpoint.pending && !storable(*checkpoint.pending)))
        return base::protocol_error(base::RemoteProtocolError::invalid_json);
    Json out = Json::object();
    out["version"] = checkpoint.version;
    out["committed"] = audit_head_to_value(checkpoint.committed);
    // Written as null rather than left out, so the stored object has the same three members in
    // either state.
    out["pending"] = checkpoint.pending ? audit_head_to_value(*checkpoint.pending) : Json(nullptr);
    return out;
}

// Three outcomes: an error when the metadata cannot be read or does not parse as a checkpoint, an
// empty optional when none was ever stored, and otherwise the checkpoint together with the stored
// value it came from.
Result<std::optional<StoredCheckpoint>> read_audit_checkpoint(const Vault& vault) {
    auto got = get_private_metadata(vault, kRemoteAuditCheckpointNamespace);
    if (!got.ok())
        return coded_error(kAuditUnavailable);
    if (!got->has_value())
        return std::optional<StoredCheckpoint>();
    auto checkpoint = read_checkpoint(***got);
    if (!checkpoint.ok())
        return coded_error(kAuditCheckpointMismatch);
    // The parsed checkpoint owns its texts, so the stored value can be moved along with it.
    // write_audit_checkpoint later hands that value back as the expected one.
    return std::optional<StoredCheckpoint>(StoredCheckpoint{std::move(*checkpoint), std::move(**got)});
}

// `before` must be what read_audit_checkpoint returned for this change, or nullopt when it found
// nothing: its raw stored value, not a rebuilt one, goes along as the expected current value.
Status write_audit_checkpoint(const Vault& vault, const Checkpoint& next, const std::optional<StoredCheckpoint>& before) {
    CT_ASSIGN_OR_RETURN(const Json value, checkpoint_to_json(next));
    std::optional<JsonBox> expected;
    if (before)
        expected = before->stored;
    if (!put_private_metadata(vault, kRemoteAuditCheckpointNamespace, value, expected).ok())
        return coded_error(kAuditUnavailable);
    return {};
}

// Hashes the previous hash's text followed directly by the canonical record. With previous hash
// "ab" and a record whose only other member is "a":1, the input is ab{"a":1}. The hash members are
// left out because one is the result and the other is already the prefix; time and process are
// left out because appending to the local log sets them anew.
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
    // The start of the chain has one valid hash, so this case is decided without touching the log.
    if (head.seq == 0)
        return head.hash == kGenesisHash ? Status{} : coded_error(kAuditCheckpointMismatch);
    CT_ASSIGN_OR_RETURN(const SharedLines log, read_local_lines(vault));
    return head_among_lines(*log, head);
}

namespace {

Status head_among_lines(const AuditLines& log, const AuditHead& head) {
    // Lines without a text hash hold nullopt here and so cannot match.
    const auto line = std::find_if(log.lines.begin(), log.lines.end(),
                                   [&](const AuditLine& l) { return l.remote_hash == head.hash; });
    if (line == log.lines.end())
        return coded_error(kAuditReceiptMissing);
    const std::shared_ptr<const Json> record = audit_line_record(*line);
    const auto prev = text_member(*record, "remote_prev_hash");
    if (!prev)
        return coded_error(kAuditReceiptMismatch);
    CT_ASSIGN_OR_RETURN(const std::string hash, mirror_entry_hash(*record, *prev));
    // Finding the hash on a line is not enough, since the line's content could have changed around
    // it; recomputing it from the record and its previous hash ties the two together.
    if (hash != head.hash)
        return coded_error(kAuditReceiptMismatch);
    return {};
}

}  // namespace

// The tree form of a chain entry as listed: both hashes are set, replacing any given, and an entry
// without its own `audit_seq` gets its place in the chain as `legacy_seq`. Receipt checks leave
// that last member out again, as log lines do not get it.
Json listed_chain_entry(Json entry, std::string_view prev_hash, std::string_view entry_hash, std::uint64_t seq) {
    entry["remote_hash"] = base::json::text(entry_hash);
    entry["remote_prev_hash"] = base::json::text(prev_hash);
    if (!entry.contains("audit_seq"))
        entry["legacy_seq"] = seq;
    return entry;
}

// Turns a text entry into the tree that listed_chain_entry would describe. The text itself carries
// no `legacy_seq`, so it is added here under the same condition.
Json chain_entry_tree(const ChainEntry& entry) {
    if (entry.listed)
        return *entry.listed;
    auto doc = base::json::parse(entry.text);
    // Text outside the plain form breaks ChainEntry's promise: read as null, it matches no
    // line.
    if (!doc || doc->any_key_repeated() || !doc->root().is_object())
        return Json();
    Json out = doc->release();
    if (!out.contains("audit_seq"))
        out["legacy_seq"] = entry.seq;
    return out;
}

// The text counterpart of listed_chain_entry, without `legacy_seq`. ChainEntries compares such a
// text byte for byte with a shortened log line, so member order, separators and quoting must stay
// exactly those of the plain form. `members` must be in byte order and hold neither of the two
// hash names.
std::string listed_chain_text(const std::vector<base::json::PlainMember>& members, std::string_view prev_hash,
                              std::string_view entry_hash) {
    std::string out;
    // The 40 is exact: 27 for the two names, 8 quotes, 2 colons, 2 braces and 1 more comma. Each
    // other member adds 4, for its quotes, colon and comma.
    std::size_t size = prev_hash.size() + entry_hash.size() + 40;
    for (const base::json::PlainMember& member : members)
        size += member.name.size() + member.value.size() + 4;
    out.reserve(size);
    out.push_back('{');
    const auto put = [&](std::string_view name, std::string_view value, bool quoted) {
        if (out.size() > 1)
            out.push_back(',');
        out.push_back('"');
        out.append(name);
        out.append("\":");
        // Members' values are JSON text already and go in as they are. The two hashes are bare
        // text and get quotes but no escaping, so they must not contain characters that JSON would
        // escape.
        if (quoted)
            out.push_back('"');
        out.append(value);
        if (quoted)
            out.push_back('"');
    };
    // "remote_hash" sorts before "remote_prev_hash": each goes in before the first name above it.
    bool hash_put = false;
    bool prev_put = false;
    for (const base::json::PlainMember& member : members) {
        // For the names "action", "audit_seq" and "request", both hashes go in just before
        // "request", because "rem" sorts below "req".
        if (!hash_put && std::string_view("remote_hash") < member.name) {
            put("remote_hash", entry_hash, true);
            hash_put = true;
        }
        if (!prev_put && std::string_view("remote_prev_hash") < member.name) {
            put("remote_prev_hash", prev_hash, true);
            prev_put = true;
        }
        put(member.name, member.value, false);
    }
    // Reached when no member's name sorts above the hash names, or there are no members at all;
    // the order of these two steps keeps the result sorted.
    if (!hash_put)
        put("remote_hash", entry_hash, true);
    if (!prev_put)
        put("remote_prev_hash", prev_hash, true);
    out.push_back('}');
    return out;
}

// The vault's own store can compare plain texts directly and is given the entries as they are. Any
// other store knows just the interface, so each entry is first turned into a tree, in the same
// order, because positions count as sequence numbers in the receipt check.
Status reconcile_and_verify_chain(AuthenticatedMetadataStore& sink, const AuditHead& head,
                                  const std::vector<ChainEntry>& entries) {
    if (auto* own = dynamic_cast<VaultMetadataStore*>(&sink))
        return own->reconcile_and_verify_chain(head, entries);
    std::vector<Json> trees;
    trees.reserve(entries.size());
    for (const ChainEntry& entry : entries)
        trees.push_back(chain_entry_tree(entry));
    return sink.reconcile_and_verify_receipts(head, trees);
}

// The store shares ownership of the vault, so the handle stays alive for as long as the store is
// in use.
std::shared_ptr<AuthenticatedMetadataStore> make_vault_metadata_store(std::shared_ptr<const Vault> vault) {
    return std::make_shared<VaultMetadataStore>(std::move(vault));
}

}  // namespace ct::vault
