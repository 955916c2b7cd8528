// The remote runtime over a real approvals database and vault in private temporary folders,
// with the clock and production side effects of the in-memory kit: for the suites that run
// once against each runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/accepting_directory.hpp"
#include "support/in_memory_remote.hpp"

namespace ct::test {

struct RealTestRuntime {
    ct::vault::testing::TempDir state_dir;
    ct::vault::testing::TempDir vault_dir;
    std::shared_ptr<TestClock> clock;
    std::shared_ptr<ScriptedProduction> production;
    std::shared_ptr<remote::RemoteRuntime> runtime;
};

inline std::shared_ptr<ct::platform::DeviceKey> real_runtime_identity_key() {
    Json metadata = Json::object();
    metadata["version"] = 1;
    metadata["role"] = "identity";
    metadata["mode"] = "software";
    metadata["scalar"] = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI";
    return remote::software_key_from_metadata(ct::platform::DeviceKeyRole::identity, metadata).value();
}

// Like make_test_runtime, over the approvals database of account "acct-1"; `identity` null:
// the fixed software key above. The signers of this device's approval keys may be null;
// `directory` null: one that accepts the rows and stages nothing.
inline std::unique_ptr<RealTestRuntime> make_real_test_runtime(
    std::int64_t now, Json own_device = Json::object(), std::uint64_t default_unlock_ttl_s = 900,
    std::shared_ptr<const ct::platform::DeviceKey> identity = nullptr,
    std::shared_ptr<remote::RemoteSigner> quick_signer = nullptr,
    std::shared_ptr<remote::RemoteSigner> strong_signer = nullptr,
    std::shared_ptr<remote::store::DeviceDirectoryStore> directory = nullptr) {
    auto out = std::make_unique<RealTestRuntime>();
    out->clock = std::make_shared<TestClock>(now);
    out->production = std::make_shared<ScriptedProduction>();
    auto vault = std::make_shared<ct::vault::Vault>(ct::vault::testing::make_unlocked_vault(out->vault_dir.path()));
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> metadata = ct::vault::make_vault_metadata_store(vault);
    auto opened = remote::store::open_state_store(out->state_dir.path() / "approvals.sqlite3");
    if (!opened || !metadata->reconcile_audit_checkpoint(ct::vault::AuditHead::genesis()))
        throw std::runtime_error("cannot open the approvals database");
    const std::string device_id(ct::base::json::text_member(own_device, "device_id").value_or("helper"));
    remote::RuntimeParts parts;
    parts.store = std::make_unique<remote::store::SqliteApprovalStore>(remote::store::SqliteStoreParts{
        std::move(*opened), metadata, directory ? std::move(directory) : std::make_shared<AcceptingDirectory>(),
        remote::OutboundContext{device_id, "acct-1", out->clock,
                                identity ? std::move(identity) : real_runtime_identity_key()}});
    parts.clock = out->clock;
    parts.production = out->production;
    parts.own_device = JsonBox(std::move(own_device));
    parts.account_id = "acct-1";
    parts.local_audit = metadata;
    parts.default_unlock_ttl_s = default_unlock_ttl_s;
    parts.quick_signer = std::move(quick_signer);
    parts.strong_signer = std::move(strong_signer);
    out->runtime = std::make_shared<remote::RemoteRuntime>(std::move(parts));
    return out;
}

// The remote audit chain of a runtime over the SQLite store, read back under its state lock.
inline std::vector<Json> real_audit_entries(remote::RemoteRuntime& runtime) {
    auto state = runtime.lock_remote_state();
    if (!state)
        throw std::runtime_error("the state lock failed");
    auto& store = static_cast<remote::store::SqliteApprovalStore&>(state->store());
    auto rows = remote::store::list_audit_rows(store.db());
    if (!rows)
        throw std::runtime_error("the audit chain cannot be read");
    return std::move(*rows);
}

// The entries of `op` in that chain.
inline std::vector<Json> real_audit_entries(remote::RemoteRuntime& runtime, std::string_view op) {
    std::vector<Json> out;
    for (Json& entry : real_audit_entries(runtime))
        if (ct::base::json::text_member(entry, "op") == std::optional<std::string_view>(op))
            out.push_back(std::move(entry));
    return out;
}

// Makes every later append to the store's audit chain fail, through the store's own
// connection: the table refuses each new row.
inline void refuse_real_audit_appends(remote::RemoteRuntime& runtime) {
    auto state = runtime.lock_remote_state();
    if (!state)
        throw std::runtime_error("the state lock failed");
    auto& store = static_cast<remote::store::SqliteApprovalStore&>(state->store());
    if (!store.db().db().execute_batch("CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON main.remote_audit "
                                       "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;"))
        throw std::runtime_error("the trigger cannot be made");
}

// A pending approval row of the agent process `uid`/`pid`, in `state` (its text), created at
// `created_at` and expiring at `exp`, written through the runtime's own connection.
inline void insert_pending_approval(remote::RemoteRuntime& runtime, const std::string& id, std::string_view state,
                                    std::uint32_t uid, std::uint32_t pid, std::int64_t created_at, std::int64_t exp) {
    Json canonical = Json::parse(
        R"({"v":1,"kind":"use","requester":"dev-A","credential":"github/main","action":{"kind":"httpRequest"},)"
        R"("method":"GET","host":"api.example.com","path":"/repos/x","query_keys":[],)"
        R"("agent":{"runtime":"codex","repo_or_cwd":"/home/o/p","uid":0,"pid":0,)"
        R"("exe_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
        R"("purpose":"list repos","nonce":"n1","exp":0})");
    canonical["agent"]["uid"] = uid;
    canonical["agent"]["pid"] = pid;
    canonical["exp"] = exp;
    Json request = Json::parse(
        R"({"approval_id":"a","kind":"use","digest":"d","nonce":"n1","exp":1,)"
        R"("requester":{"device_id":"dev-a","label":"Desk","os":"linux","protection":{"kind":"tpm2"}},)"
        R"("agent":{"runtime":"codex","cwd":"/w","user":"1000","pid":42},"credential":null,"operation":null,)"
        R"("purpose":"look","tier":"T1","min_level":"quick","scope_options":["per_use"],"requested_scope":"per_use",)"
        R"("merged_count":1,"delivery":{"mode":"banner","escalate_after_s":30}})");
    request["approval_id"] = ct::base::json::text(id);
    request["exp"] = exp;
    const auto compact = [](const Json& value) { return ct::base::json::to_std(ct::base::json::write_compact(value)); };
    auto state_guard = runtime.lock_remote_state();
    if (!state_guard)
        throw std::runtime_error("the state lock failed");
    auto& store = static_cast<remote::store::SqliteApprovalStore&>(state_guard->store());
    using remote::store::SqlValue;
    if (!remote::store::execute_sql_params(
            store.db(),
            "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, "
            "request_json, session_id, epoch, agent_pid) VALUES (?1, 'use', 'd', 'n1', ?2, ?3, ?4, ?5, ?6, 's', 0, ?7)",
            {SqlValue(id), SqlValue(compact(canonical)), SqlValue(exp), SqlValue(std::string(state)),
             SqlValue(created_at), SqlValue(compact(request)), SqlValue(static_cast<std::int64_t>(pid))}))
        throw std::runtime_error("the approval row cannot be written");
}

}  // namespace ct::test
