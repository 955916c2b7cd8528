// An approvals database in a private temporary folder, with a real vault behind its audit
// checkpoint, a metadata store that can fail chosen steps, a scripted device directory and a
// clock set by hand: what the store's tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/base64url.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-remote/store/device_directory.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"

namespace ct::remote::store::testing {

namespace fs = std::filesystem;
using ct::base::Status;
using ct::base::json::Json;
using ct::vault::AuditHead;

// Gives the store's tests a complete environment: an approvals database and an unlocked vault,
// each in its own temporary folder, joined by a metadata store that records its calls. The fixture
// opens the database, reconciles the vault's checkpoint with its audit head, and only then lets a
// test body run. Steps named as failing stop in the recorder, so the vault behind it stays as it
// was. The free helpers turn results into plain values, so that a failed call shows up as a
// mismatch in an expectation.
template <class T>
std::string code_of(const ct::base::Result<T>& result) {
    // An error without a code yields its message in brackets, which matches no expected code but
    // shows the cause in the test output.
    return result.ok() ? "ok" : result.error().code.value_or("(no code: " + result.error().message + ")");
}

// The value, or `fallback` for an error.
template <class T, class U>
T value_or(const ct::base::Result<T>& result, U&& fallback) {
    // The fallback is converted to T, so std::nullopt works where T is itself an optional.
    return result.ok() ? *result : T(std::forward<U>(fallback));
}

// Throws on bad text, so a typing error in a test's JSON ends that test rather than passing for a
// failure of the store. Parsing is strict, so the text must meet the same rules as stored records.
inline Json json_of(std::string_view text) {
    auto value = ct::records::parse_json_strict(text);
    if (!value)
        throw std::runtime_error("bad test JSON: " + std::string(text));
    return std::move(*value);
}

// A software identity key whose scalar is 32 bytes of `fill`.
inline std::shared_ptr<ct::platform::DeviceKey> software_key_of(std::uint8_t fill) {
    Json metadata = Json::object();
    metadata["version"] = 1;
    metadata["role"] = "identity";
    metadata["mode"] = "software";
    // The scalar depends on `fill` alone: equal values give the same key on each run, different
    // values different scalars.
    metadata["scalar"] = ct::base::json::text(ct::base::base64url_encode(std::vector<std::uint8_t>(32, fill)));
    return software_key_from_metadata(ct::platform::DeviceKeyRole::identity, metadata).value();
}

inline std::string compact(const Json& value) { return ct::base::json::to_std(ct::base::json::write_compact(value)); }

// The vault's store, with each call recorded as a line and the steps named in `failing`
// (prefixes such as "begin", "commit", "append") failing before they reach the vault.
class RecordingMetadata final : public ct::vault::AuthenticatedMetadataStore {
  public:
    explicit RecordingMetadata(std::shared_ptr<ct::vault::AuthenticatedMetadataStore> inner)
        : inner_(std::move(inner)) {}

    std::vector<std::string> calls;
    // Several steps can fail in one test. An empty string in this list would match each call,
    // since every text starts with it.
    std::vector<std::string> failing;

    Status append_audit(const Json& record) override {
        // The lambda holds the record by reference, which is fine because step() runs it before
        // returning.
        return step("append", [&] { return inner_->append_audit(record); });
    }
    Status verify_audit_receipts(const std::vector<Json>& entries) override {
        return step("verify", [&] { return inner_->verify_audit_receipts(entries); });
    }
    Status reconcile_audit_checkpoint(const AuditHead& head) override {
        return step("reconcile " + text(head), [&] { return inner_->reconcile_audit_checkpoint(head); });
    }
    Status begin_audit_checkpoint(const AuditHead& from, const AuditHead& to) override {
        return step("begin " + text(from) + " " + text(to), [&] { return inner_->begin_audit_checkpoint(from, to); });
    }
    Status commit_audit_checkpoint(const AuditHead& to) override {
        return step("commit " + text(to), [&] { return inner_->commit_audit_checkpoint(to); });
    }
    Status abort_audit_checkpoint(const AuditHead& from) override {
        return step("abort " + text(from), [&] { return inner_->abort_audit_checkpoint(from); });
    }
    std::string_view store_name() const override { return "recording"; }

    // Leaves out the hash, so tests can write expected lines such as "begin 0 1" without computing
    // one.
    static std::string text(const AuditHead& head) { return std::to_string(head.seq); }

  private:
    template <class F>
    Status step(std::string call, F forward) {
        // Recorded before the failure check: a line shows that a step was attempted, not that it
        // succeeded.
        calls.push_back(call);
        for (const std::string& prefix : failing)
            if (call.starts_with(prefix))
                return ct::base::coded_error(ct::vault::kAuditUnavailable);
        return forward();
    }

    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> inner_;
};

// A directory whose answers the test sets, recording every call.
class ScriptedDirectory final : public DeviceDirectoryStore {
  public:
    std::vector<std::string> calls;
    // Success unless a test assigns an error.
    Status verify_answer;
    // The answer of the stage call, which reports whether the update changes anything.
    bool stage_changes = true;
    std::vector<DeviceListEntry> staged_entries;

    Status verify_directory(std::string_view account_id, const std::vector<DeviceListEntry>& entries) override {
        calls.push_back("verify " + std::string(account_id) + " " + std::to_string(entries.size()));
        return verify_answer;
    }
    // Remembers the commit id and the entries of the latest staging only; a second call replaces
    // both. The id is left out of the recorded line, and the finish and abort calls are compared
    // with it instead.
    ct::base::Result<bool> stage_directory_update(std::string_view account_id,
                                                  const std::vector<DeviceListEntry>& entries,
                                                  std::string_view commit_id) override {
        calls.push_back("stage " + std::string(account_id) + " " + std::to_string(entries.size()));
        last_commit_id = std::string(commit_id);
        staged_entries = entries;
        return stage_changes;
    }
    Status finish_directory_update(std::string_view commit_id) override {
        // A question mark marks an id other than the one last staged, so a mix-up shows in the
        // list without the test having to know the id.
        calls.push_back(commit_id == last_commit_id ? "finish" : "finish ?");
        return {};
    }
    Status abort_directory_update(std::string_view commit_id) override {
        calls.push_back(commit_id == last_commit_id ? "abort" : "abort ?");
        return {};
    }

    std::string last_commit_id;
};

// Time stands still until a test stores a new value. The value is atomic, so one thread may set it
// while another reads the clock.
class ManualRemoteClock final : public RemoteClock {
  public:
    std::int64_t now_unix_secs() const override { return now.load(); }
    // Lies 300 seconds before the expiry 1718000300 in the canonical request text below, so that
    // request is still live at the start.
    std::atomic<std::int64_t> now{1'718'000'000};
};

// Returns void because the fatal gtest assertions need that. Such a failure leaves only this
// function; the caller goes on.
inline void reconcile(RemoteStore& store, ct::vault::AuthenticatedMetadataStore& metadata) {
    const auto head = read_audit_head(store);
    ASSERT_TRUE(head.ok());
    ASSERT_EQ(code_of(metadata.reconcile_audit_checkpoint(*head)), "ok");
}

// An opened store over a fresh folder, and a vault whose metadata store pins its audit head.
class StoreTest : public ::testing::Test {
  protected:
    // The order of these members matters. They are initialised from top to bottom, and open() at
    // the end already uses the folder and the vault's metadata store. They are destroyed in
    // reverse, so the store is gone before its folder is removed.
    ct::vault::testing::TempDir state_dir;
    ct::vault::testing::TempDir vault_dir;
    std::shared_ptr<ct::vault::Vault> vault =
        std::make_shared<ct::vault::Vault>(ct::vault::testing::make_unlocked_vault(vault_dir.path()));
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> vault_metadata = ct::vault::make_vault_metadata_store(vault);
    // Wraps the same vault store that open() uses, so a transaction through the recorder continues
    // from the reconciled head.
    RecordingMetadata metadata{vault_metadata};
    std::optional<RemoteStore> opened = open();

    fs::path db_path() const { return state_dir / std::string(kStateFileName); }
    // Needs a filled `opened`: after a reset, open() has to succeed before this is called again.
    RemoteStore& store() { return *opened; }

    // Opens the store and brings the vault's checkpoint in line with its head, as the remote
    // start-up does before the first transaction.
    std::optional<RemoteStore> open() {
        auto got = open_state_store(db_path());
        EXPECT_TRUE(got.ok()) << code_of(got);
        if (!got)
            return std::nullopt;
        // Goes past the recorder, so the set-up leaves no line in its list and cannot be stopped
        // by a step the test names.
        reconcile(*got, *vault_metadata);
        return std::move(*got);
    }

    // Runs a statement of the test's own on the store's connection.
    void exec(std::string_view sql, const std::vector<SqlValue>& params = {}) {
        // The fatal check below ends this helper, not the test that called it; the test continues
        // with the failure noted.
        const auto done = execute_sql_params(store(), sql, params);
        ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message;
    }
    // Gives -1 for a failed statement, for no row and for a column that cannot be read as a
    // number, so it suits queries whose true answer is not -1.
    std::int64_t number(std::string_view sql, const std::vector<SqlValue>& params = {}) {
        auto statement = store().db().prepare(sql);
        EXPECT_TRUE(statement.ok()) << sql;
        if (!statement || !statement->bind_all(params) || !value_or(statement->step(), false))
            return -1;
        return value_or(statement->column_int64(0), -1);
    }
    // Reads the first column of the first row only, and is empty when there is no row or the
    // column cannot be read as text.
    std::optional<std::string> text(std::string_view sql, const std::vector<SqlValue>& params = {}) {
        auto statement = store().db().prepare(sql);
        EXPECT_TRUE(statement.ok()) << sql;
        if (!statement || !statement->bind_all(params) || !value_or(statement->step(), false))
            return std::nullopt;
        auto value = statement->column_text(0);
        // Hands back a string of its own, which outlives the statement it was read from.
        return value ? std::optional<std::string>(*value) : std::nullopt;
    }
    std::vector<std::string> texts(std::string_view sql) {
        std::vector<std::string> out;
        auto statement = store().db().prepare(sql);
        EXPECT_TRUE(statement.ok()) << sql;
        // A failing step counts as false, so the loop ends on an error as it does after the last
        // row.
        while (statement && value_or(statement->step(), false))
            out.push_back(value_or(statement->column_text(0), "(not text)"));
        return out;
    }

    // The head the vault has accepted, or none.
    std::optional<AuditHead> committed_checkpoint() {
        auto stored = ct::vault::read_audit_checkpoint(*vault);
        EXPECT_TRUE(stored.ok());
        if (!stored || !*stored)
            return std::nullopt;
        // Expects no move under way, so call this only outside the span between the begin and
        // commit steps of a checkpoint.
        EXPECT_FALSE((*stored)->checkpoint.pending.has_value());
        return (*stored)->checkpoint.committed;
    }
};

// Texts of records the rows hold.
inline const std::string kApprovalRequestText =
    R"({"approval_id":"a","kind":"use","digest":"d","nonce":"n","exp":1,)"
    R"("requester":{"device_id":"dev-a","label":"Desk","os":"linux","protection":{"kind":"tpm2"}},)"
    R"("agent":{"runtime":"codex","cwd":"/w","user":"1000","pid":42},"credential":null,"operation":null,)"
    R"("purpose":"look","tier":"T1","min_level":"quick","scope_options":["per_use"],"requested_scope":"per_use",)"
    R"("merged_count":1,"delivery":{"mode":"banner","escalate_after_s":30}})";
// Differs from the approval request above in nonce, agent and purpose, so a test can tell which of
// the two texts a decoded field came from.
inline const std::string kCanonicalRequestText =
    R"({"v":1,"kind":"use","requester":"dev-A","credential":"github/main","action":{"kind":"httpRequest"},)"
    R"("method":"GET","host":"api.example.com","path":"/repos/x","query_keys":[],)"
    R"("agent":{"runtime":"codex","repo_or_cwd":"/home/o/p","uid":1000,"pid":4242,)"
    R"("exe_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
    R"("purpose":"list repos","nonce":"n1","exp":1718000300})";
// Approval id, digest and nonce repeat those of the approval request text, so the two fit together
// in one row.
inline const std::string kDecisionText =
    R"({"approval_id":"a","digest":"d","nonce":"n","decision":"allow","level":"quick",)"
    R"("scope":{"mode":"per_use","level":"credential","until":0},"approver":"dev-1","approver_kind":"device",)"
    R"("issued_at":1,"sig":""})";
inline const std::string kEnvelopeText =
    R"({"v":1,"type":"grant","id":"m1","account":"acct-1","from":"d1","to":"d2","created_at":1,"exp":2,"enc":"E",)"
    R"("ct":"C","sig":"S"})";

// The id and label are pasted in without escaping, so they must not contain quotes or backslashes.
inline std::string device_text(std::string_view id, std::string_view label = "Desk") {
    return R"({"device_id":")" + std::string(id) + R"(","label":")" + std::string(label) +
           R"(","os":"linux","key_kind":"tpm2","dk_pub":{"kty":"EC","crv":"P-256","x":"AAAA","y":"BBBB"},)"
           R"("ak_q":{"pub":{"kty":"EC","crv":"P-256","x":"CCCC","y":"DDDD"},"alg":"ES256"},"ak_s":null,)"
           R"("caps":["approve_quick"],"attestation":null})";
}

// Uses the same parser as the records themselves; text it refuses throws and ends the test at
// once.
inline ct::records::DeviceRecord device(std::string_view id, std::string_view label = "Desk") {
    auto record = ct::records::parse_device_record_json(device_text(id, label));
    if (!record)
        throw std::runtime_error("bad test device: " + record.error().message);
    return std::move(*record);
}

}  // namespace ct::remote::store::testing
