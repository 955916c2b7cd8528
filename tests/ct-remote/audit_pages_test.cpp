// Pages of the remote audit chain over a real store and vault: the checks of the whole chain
// before every page, the cursors and their limits, the page size, and the projection of each
// entry.
#include "ct-remote/directives/pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "directive_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

// The vault's own sink, with one of its checks answering a scripted code instead.
class FailingSink final : public ct::vault::AuthenticatedMetadataStore {
  public:
    // fail_head picks the failing check: true makes reconcile_audit_checkpoint answer
    // audit_checkpoint_mismatch, false makes verify_audit_receipts answer audit_receipt_missing.
    // The other of the two, and the append and checkpoint steps, go through to the inner store.
    FailingSink(std::shared_ptr<ct::vault::AuthenticatedMetadataStore> inner, bool fail_head)
        : inner_(std::move(inner)), fail_head_(fail_head) {}
    Status append_audit(const Json& record) override { return inner_->append_audit(record); }
    Status verify_audit_receipts(const std::vector<Json>& entries) override {
        return fail_head_ ? inner_->verify_audit_receipts(entries) : ct::base::coded_error("audit_receipt_missing");
    }
    Status reconcile_audit_checkpoint(const AuditHead& head) override {
        return fail_head_ ? ct::base::coded_error("audit_checkpoint_mismatch") : inner_->reconcile_audit_checkpoint(head);
    }
    Status begin_audit_checkpoint(const AuditHead& from, const AuditHead& to) override {
        return inner_->begin_audit_checkpoint(from, to);
    }
    Status commit_audit_checkpoint(const AuditHead& to) override { return inner_->commit_audit_checkpoint(to); }
    Status abort_audit_checkpoint(const AuditHead& from) override { return inner_->abort_audit_checkpoint(from); }
    std::string_view store_name() const override { return "failing"; }

  private:
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> inner_;
    bool fail_head_;
};

// Pages are read under the runtime's state lock, and the entries' times are a known series, so a
// case can name the seqs and cutoffs it expects.
class AuditPages : public DirectiveTest {
  protected:
    void append(Json members = Json::object(), std::string_view op = "setting_changed") {
        auto state = runtime->lock_remote_state();
        ASSERT_EQ(code_of(runtime->append_remote_audit(*state, op, members)), "ok");
        // The clock moves after the append, so entry n is stamped start + 10 * (n - 1) and the
        // clock then stands 10 past the newest entry.
        clock->now += 10;
    }
    void append_n(int n) {
        for (int i = 0; i < n; ++i)
            append();
    }
    ct::base::Result<ct::records::AuditPage> page(const std::string& args_text,
                                                  ct::vault::AuthenticatedMetadataStore* sink = nullptr) {
        // after and through are not fields of QueryAuditArgs but land in its extra_fields, so args
        // with a bad cursor still parse here and it is list_audit_page that refuses them.
        auto args = ct::records::from_value<ct::records::QueryAuditArgs>(json_of(args_text));
        EXPECT_TRUE(args.ok()) << args_text;
        return locked([&](StateGuard&) {
            return list_audit_page(sqlite->db(), *args, kAccount, kOwnDevice, sink ? *sink : *vault_metadata);
        });
    }
    std::vector<std::uint64_t> seqs(const ct::records::AuditPage& got) {
        std::vector<std::uint64_t> out;
        for (const Json& entry : got.entries)
            out.push_back(entry.at("audit_seq").get<std::uint64_t>());
        return out;
    }
    // The head object a page should carry for seq: its number and the entry_hash of that row,
    // which must exist.
    Json head_at(std::int64_t seq) {
        Json head = Json::object();
        head["seq"] = seq;
        head["hash"] = ct::base::json::text(*text("SELECT entry_hash FROM remote_audit WHERE seq=?1", {SqlValue(seq)}));
        return head;
    }
};

TEST_F(AuditPages, AnEmptyChainGivesTheGenesisHead) {
    // The fixture itself must leave no entry, or the seqs counted from 1 in the other cases would
    // shift.
    ASSERT_TRUE(chain_ops().empty());
    const auto got = page(R"({"since":0,"limit":50})");
    ASSERT_TRUE(got.ok()) << code_of(got);
    EXPECT_EQ(got->account_id, "acct-1");
    EXPECT_EQ(got->device_id, "dev-own");
    EXPECT_TRUE(got->entries.empty());
    EXPECT_EQ(got->through, 0U);
    EXPECT_FALSE(got->next_cursor);
    EXPECT_EQ(got->head, ct::vault::audit_head_to_value(AuditHead::genesis()));
    EXPECT_EQ(got->checkpoint, "vault_authenticated_metadata");
    EXPECT_TRUE(got->history_complete);
}

TEST_F(AuditPages, TenEntriesComeInPagesOfFourFourAndTwoOverAPinnedRange) {
    append_n(10);
    // With no through given, the page takes the newest seq, 10, and reports it; the caller sends
    // it back to keep the range fixed.
    const auto first = page(R"({"since":0,"limit":4})");
    ASSERT_TRUE(first.ok()) << code_of(first);
    EXPECT_EQ(seqs(*first), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(first->through, 10U);
    // The cursor is the last seq given out. As after it is exclusive: after 4 the next page starts
    // at 5.
    EXPECT_EQ(first->next_cursor, 4U);
    // The head belongs to through, not to the page's last entry, and stays at 10 once the chain
    // has grown to 12.
    EXPECT_EQ(first->head, head_at(10));
    append_n(2);  // later entries do not shift the pinned pages
    const auto second = page(R"({"since":0,"limit":4,"after":4,"through":10})");
    ASSERT_TRUE(second.ok()) << code_of(second);
    EXPECT_EQ(seqs(*second), (std::vector<std::uint64_t>{5, 6, 7, 8}));
    EXPECT_EQ(second->next_cursor, 8U);
    const auto third = page(R"({"since":0,"limit":4,"after":8,"through":10})");
    ASSERT_TRUE(third.ok()) << code_of(third);
    EXPECT_EQ(seqs(*third), (std::vector<std::uint64_t>{9, 10}));
    EXPECT_FALSE(third->next_cursor);
    EXPECT_EQ(third->head, head_at(10));
    // Exactly `limit` entries left: all of them, no cursor.
    const auto exact = page(R"({"since":0,"limit":2,"after":8,"through":10})");
    EXPECT_EQ(seqs(*exact), (std::vector<std::uint64_t>{9, 10}));
    EXPECT_FALSE(exact->next_cursor);
}

TEST_F(AuditPages, ArgumentsOutsideTheirRangesAreInvalidPages) {
    append_n(6);
    // The chain ends at seq 6. limit runs from 1 to 200; through may be 0 to 6, but not 7; after
    // may equal through, which gives an empty page, but not pass it. Cursors must be JSON
    // integers: 1.0, "1" and null are refused, and a null through does not count as an absent one.
    const struct {
        const char* args;
        const char* code;
    } cases[] = {
        {R"({"since":0,"limit":0})", "invalid_page"},
        {R"({"since":0,"limit":201})", "invalid_page"},
        {R"({"since":0,"limit":200})", "ok"},
        {R"({"since":0,"limit":1})", "ok"},
        {R"({"since":0,"limit":5,"after":5,"through":3})", "invalid_page"},
        {R"({"since":0,"limit":5,"after":3,"through":3})", "ok"},
        {R"({"since":0,"limit":5,"through":7})", "invalid_page"},
        {R"({"since":0,"limit":5,"through":6})", "ok"},
        {R"({"since":0,"limit":5,"through":0})", "ok"},
        {R"({"since":0,"limit":5,"after":9007199254740992})", "invalid_page"},
        {R"({"since":0,"limit":5,"through":9007199254740992})", "invalid_page"},
        {R"({"since":0,"limit":5,"after":1.0})", "invalid_page"},
        {R"({"since":0,"limit":5,"after":-1})", "invalid_page"},
        {R"({"since":0,"limit":5,"after":"1"})", "invalid_page"},
        {R"({"since":0,"limit":5,"through":null})", "invalid_page"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_of(page(c.args)), c.code) << c.args;
    // Arguments built in code hold their integers signed; the same rules apply.
    ct::records::QueryAuditArgs built;
    built.limit = 5;
    built.extra_fields["after"] = 2;
    built.extra_fields["through"] = std::int64_t{4};
    const auto from_code =
        locked([&](StateGuard&) { return list_audit_page(sqlite->db(), built, kAccount, kOwnDevice, *vault_metadata); });
    ASSERT_TRUE(from_code.ok()) << code_of(from_code);
    EXPECT_EQ(seqs(*from_code), (std::vector<std::uint64_t>{3, 4}));
    built.extra_fields["after"] = -1;
    EXPECT_EQ(code_of(locked(
                  [&](StateGuard&) { return list_audit_page(sqlite->db(), built, kAccount, kOwnDevice, *vault_metadata); })),
              "invalid_page");

    // through 0 is a range of its own, not a missing value: although six entries exist, the page
    // is empty with the genesis head.
    const auto none = page(R"({"since":0,"limit":5,"through":0})");
    EXPECT_TRUE(none->entries.empty());
    EXPECT_EQ(none->head, ct::vault::audit_head_to_value(AuditHead::genesis()));
}

TEST_F(AuditPages, SinceFiltersByTimeAndTheHeadStaysAtThrough) {
    append_n(4);  // ts_unix start, +10, +20, +30
    // since is inclusive: entry 3 is stamped exactly start + 20 and is returned.
    const auto later = page("{\"since\":" + std::to_string(kEngineStart + 20) + ",\"limit\":5}");
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(seqs(*later), (std::vector<std::uint64_t>{3, 4}));
    // The time filter leaves nothing, yet the head is still that of seq 3 and no cursor invites a
    // further call.
    const auto none = page("{\"since\":" + std::to_string(clock->now + 1000) + ",\"limit\":5,\"through\":3}");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->entries.empty());
    EXPECT_FALSE(none->next_cursor);
    EXPECT_EQ(none->head, head_at(3));
}

TEST_F(AuditPages, AnEntryTooLargeForAPageFailsFirstAndEndsAPageLater) {
    append();
    Json big = Json::object();
    big["reason"] = ct::base::json::text(std::string(48200, 'r'));
    append(big);
    append();
    // After 1 the large entry comes first. No page could hold it, so the call fails instead of
    // giving an empty page that never advances.
    EXPECT_EQ(code_of(page(R"({"since":0,"limit":10,"after":1})")), "audit_record_too_large");
    // From the start, entry 1 fits and the page ends before entry 2, though limit is 10. Entry 3
    // is not pulled forward, and cursor 1 leads to the failure above.
    const auto got = page(R"({"since":0,"limit":10})");
    ASSERT_TRUE(got.ok()) << code_of(got);
    EXPECT_EQ(seqs(*got), std::vector<std::uint64_t>{1});
    EXPECT_EQ(got->next_cursor, 1U);
}

TEST_F(AuditPages, EntriesKeepOnlyTheirListedKeysAndTheRowsHashes) {
    // extra is not a listed key and is dropped; reason is listed and stays, even as null.
    Json members = json_of(R"({"jti":"g-1","by":"local","extra":"dropped","reason":null})");
    append(members, "grant_revoked");
    const auto got = page(R"({"since":0,"limit":10})");
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->entries.size(), 1U);
    Json expected = json_of(R"({"op":"grant_revoked","account_id":"acct-1","jti":"g-1","by":"local","reason":null,)"
                            R"("audit_seq":1})");
    expected["ts_unix"] = kEngineStart;
    expected["remote_hash"] = ct::base::json::text(*text("SELECT entry_hash FROM remote_audit WHERE seq=1"));
    expected["remote_prev_hash"] = ct::base::json::text(ct::vault::kGenesisHash);
    EXPECT_EQ(got->entries[0], expected);
    // source_device is in the stored row but not in expected, so the page's projection leaves it
    // out, not the append.
    EXPECT_EQ(text("SELECT json_extract(entry_json,'$.source_device') FROM remote_audit WHERE seq=1"), "dev-own");
}

TEST_F(AuditPages, TheWholeChainIsCheckedBeforeAnyPage) {
    append_n(3);
    // With limit 1 the page would show entry 1 alone, so each refusal concerns checks wider than
    // the page.
    FailingSink head_refused(vault_metadata, true);
    FailingSink receipts_refused(vault_metadata, false);
    EXPECT_EQ(code_of(page(R"({"since":0,"limit":1})", &head_refused)), "audit_checkpoint_mismatch");
    EXPECT_EQ(code_of(page(R"({"since":0,"limit":1})", &receipts_refused)), "audit_receipt_missing");
    // Row 2's text changes while its entry_hash stays, and row 2 lies outside the page asked for.
    exec("UPDATE remote_audit SET entry_json=json_set(entry_json,'$.key','edited') WHERE seq=2");
    EXPECT_EQ(code_of(page(R"({"since":0,"limit":1})")), "audit_chain_mismatch");
}

}  // namespace
}  // namespace ct::remote::store::testing
