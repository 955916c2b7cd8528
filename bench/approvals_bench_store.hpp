// An approvals database for the benchmarks: a private temporary folder with an unlocked vault
// and the opened store, its audit checkpoint at the genesis head; all removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"
#include "ct-vault/vault_fixture.hpp"  // tests/: an unlocked vault in a folder

namespace ct::bench {

class ApprovalsBenchStore {
  public:
    explicit ApprovalsBenchStore(const char* name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "vault");
        std::filesystem::create_directory(dir_ / "state");
        std::filesystem::permissions(dir_ / "state", std::filesystem::perms::owner_all);
        vault_ = std::make_shared<ct::vault::Vault>(ct::vault::testing::make_unlocked_vault(dir_ / "vault"));
        metadata = ct::vault::make_vault_metadata_store(vault_);
        auto opened = ct::remote::store::open_state_store(dir_ / "state" / "approvals.sqlite3");
        if (!opened || !metadata->reconcile_audit_checkpoint(ct::vault::AuditHead::genesis()))
            throw std::runtime_error("cannot open the store");
        store.emplace(std::move(*opened));
    }
    ~ApprovalsBenchStore() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ApprovalsBenchStore(const ApprovalsBenchStore&) = delete;
    ApprovalsBenchStore& operator=(const ApprovalsBenchStore&) = delete;

    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> metadata;
    std::optional<ct::remote::store::RemoteStore> store;  // may be moved out into a runtime

  private:
    std::filesystem::path dir_;
    std::shared_ptr<ct::vault::Vault> vault_;
};

}  // namespace ct::bench
