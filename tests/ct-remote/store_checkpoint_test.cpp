// How an approvals store ties its audit chain to the vault's checkpoint.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-remote/state/approval_store.hpp"

namespace {

using ct::base::Error;
using ct::base::Status;
using ct::base::json::Json;
using ct::vault::AuditHead;
namespace remote = ct::remote;

// Records each call as a line and fails the steps a test names.
class RecordingMetadata final : public ct::vault::AuthenticatedMetadataStore {
  public:
    std::vector<std::string> calls;
    // A single prefix here; empty means that no step fails.
    std::string failing;

    Status append_audit(const Json&) override { return step("append"); }
    // Records the number of entries only, so "verify 0" shows that the step ran even with no rows.
    Status verify_audit_receipts(const std::vector<Json>& entries) override {
        return step("verify " + std::to_string(entries.size()));
    }
    Status reconcile_audit_checkpoint(const AuditHead& head) override { return step("reconcile " + text(head)); }
    Status begin_audit_checkpoint(const AuditHead& from, const AuditHead& to) override {
        return step("begin " + text(from) + " " + text(to));
    }
    Status commit_audit_checkpoint(const AuditHead& to) override { return step("commit " + text(to)); }
    Status abort_audit_checkpoint(const AuditHead& from) override { return step("abort " + text(from)); }
    std::string_view store_name() const override { return "recording"; }

  private:
    // The first four characters of the hash are enough to tell the heads of these tests apart.
    static std::string text(const AuditHead& head) { return std::to_string(head.seq) + ":" + head.hash.substr(0, 4); }
    Status step(std::string call) {
        // Every string starts with the empty string, so without the second condition an unset name
        // would fail all calls. The check also has to come before the next line, which moves the
        // text away.
        const bool fail = call.starts_with(failing) && !failing.empty();
        // Recorded whether or not the step fails, so a failing step still appears in the expected
        // lists.
        calls.push_back(std::move(call));
        if (fail)
            return Error::with_code("audit_unavailable", "audit_unavailable");
        return {};
    }
};

std::string code_of(const Status& status) { return status ? "ok" : status.error().code.value_or("?"); }

// A store without a head is reconciled as sequence 0. A failed reconcile ends the checks: with two
// rows at hand, no "verify 2" is recorded.
TEST(StoreCheckpoint, OpeningReconcilesTheHeadThenVerifiesEveryRow) {
    RecordingMetadata metadata;
    EXPECT_EQ(code_of(remote::open_store_checks(metadata, std::nullopt, {})), "ok");
    EXPECT_EQ(metadata.calls, (std::vector<std::string>{"reconcile 0:0000", "verify 0"}));

    RecordingMetadata failing;
    failing.failing = "reconcile";
    EXPECT_EQ(code_of(remote::open_store_checks(failing, AuditHead{2, "abcd"}, {Json::object(), Json::object()})),
              "audit_unavailable");
    EXPECT_EQ(failing.calls, std::vector<std::string>{"reconcile 2:abcd"});
}

// Pins the order with a stand-alone callback in place of the database, so no real COMMIT is
// involved.
TEST(StoreCheckpoint, ACommitMovingTheHeadIsBracketedByTheCheckpoint) {
    const AuditHead h0{1, "aaaa"};
    const AuditHead h1{2, "bbbb"};
    struct Case {
        std::string failing;
        bool database_ok;
        std::vector<std::string> calls;
        std::string result;
    };
    // A failed "begin" must keep the callback from running at all, so "database" is missing from
    // that list. A failed callback aborts back to the old head, while a failed "commit" comes too
    // late for an abort.
    const Case cases[] = {
        {"", true, {"begin 1:aaaa 2:bbbb", "database", "commit 2:bbbb"}, "ok"},
        {"begin", true, {"begin 1:aaaa 2:bbbb", "abort 1:aaaa"}, "audit_unavailable"},
        {"", false, {"begin 1:aaaa 2:bbbb", "database", "abort 1:aaaa"}, "state_unavailable"},
        {"commit", true, {"begin 1:aaaa 2:bbbb", "database", "commit 2:bbbb"}, "audit_unavailable"},
    };
    for (const Case& c : cases) {
        RecordingMetadata metadata;
        metadata.failing = c.failing;
        // The callback writes into the same list as the metadata calls, which makes their relative
        // order visible.
        const auto result = remote::commit_with_checkpoint(metadata, h0, h1, [&]() -> Status {
            metadata.calls.push_back("database");
            if (c.database_ok)
                return {};
            // The caller sees state_unavailable for this error, not the callback's own message.
            return Error::other("busy");
        });
        EXPECT_EQ(metadata.calls, c.calls) << c.failing;
        EXPECT_EQ(code_of(result), c.result) << c.failing;
    }
    // With equal heads there is no move to announce: the callback's success is passed on and the
    // metadata store is not called.
    RecordingMetadata unmoved;
    EXPECT_EQ(code_of(remote::commit_with_checkpoint(unmoved, h0, h0, [] { return Status{}; })), "ok");
    EXPECT_TRUE(unmoved.calls.empty());
}

}  // namespace
