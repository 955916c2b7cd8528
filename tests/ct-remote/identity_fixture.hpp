// A remote folder for the identity and directory tests: a real vault and a real approvals
// database side by side in one private temporary folder, the identity and directory records
// written into the vault's metadata, and a child process that runs one change against the same
// files and may stop at a named point.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-records/identity_records.hpp"
#include "ct-remote/identity/crash_points.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/private_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "store_fixture.hpp"

namespace ct::remote::testing {

namespace fs = std::filesystem;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::records::DeviceRecord;
using ct::records::Directory;
using ct::records::DirectoryEntry;
using ct::records::DirectoryJournal;
using ct::records::Identity;
using store::testing::code_of;
using store::testing::compact;
using store::testing::device;
using store::testing::json_of;

inline constexpr std::string_view kLocalId = "dev-local";
inline constexpr std::string_view kPeerId = "dev-peer";

inline Identity identity_of(std::string_view account, const DeviceRecord& local) {
    return Identity{1, std::string(account), local, json_of(R"({"version":1,"role":"identity","mode":"software"})"),
                    std::nullopt, std::nullopt};
}

// What a forked child ended with: its exit status, or -1 when a signal ended it.
inline int run_in_child(const std::function<void()>& change) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return -2;
    if (pid == 0) {
        try {
            change();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RemoteFolder {
  public:
    ct::vault::testing::TempDir folder;
    std::shared_ptr<ct::vault::Vault> vault =
        std::make_shared<ct::vault::Vault>(ct::vault::testing::make_unlocked_vault(folder.path()));
    std::optional<store::RemoteStore> opened = open_store();
    DeviceRecord local = device(kLocalId, "Desk");
    DeviceRecord peer = device(kPeerId, "Phone");

    RemoteFolder() = default;
    RemoteFolder(const RemoteFolder&) = delete;
    RemoteFolder& operator=(const RemoteFolder&) = delete;
    ~RemoteFolder() { disarm_crash_points(); }

    fs::path db_path() const { return folder / std::string(store::kStateFileName); }
    store::RemoteStore& db() { return *opened; }

    std::optional<store::RemoteStore> open_store() {
        auto got = store::open_state_store(db_path());
        EXPECT_TRUE(got.ok()) << store::testing::code_of(got);
        if (!got)
            return std::nullopt;
        return std::move(*got);
    }

    // Fresh handles over the same files, as a process started again has them.
    void reopen() {
        opened.reset();
        vault = std::make_shared<ct::vault::Vault>(ct::vault::testing::open_vault(folder.path()));
        opened = open_store();
    }
    // The database closed, so that a child can use the files without an inherited connection.
    void close_store() { opened.reset(); }

    // Runs `change` in a child with its own handles over the same files; the parent's
    // connection is closed meanwhile and the parent's handles are fresh afterwards.
    // With an empty `point` nothing is armed and the change runs to its end.
    int run_change_in_child(std::string point,
                            const std::function<void(std::shared_ptr<ct::vault::Vault>, store::RemoteStore&)>& change) {
        close_store();
        const int status = run_in_child([&] {
            auto own = std::make_shared<ct::vault::Vault>(ct::vault::testing::open_vault(folder.path()));
            auto store = store::open_state_store(db_path());
            if (!store)
                ::_exit(4);
            if (!point.empty())
                arm_crash_point(point, CrashAction::exit_process);
            change(std::move(own), *store);
        });
        reopen();
        return status;
    }

    // The namespace's value, or none when it holds nothing.
    std::optional<Json> stored(std::string_view ns) {
        auto got = ct::vault::get_private_metadata(*vault, ns);
        EXPECT_TRUE(got.ok());
        if (!got || !*got)
            return std::nullopt;
        return Json(***got);
    }
    std::string stored_text(std::string_view ns) {
        const auto value = stored(ns);
        return value ? compact(*value) : "(absent)";
    }
    // Writes `value` over whatever the namespace holds, as another writer would.
    void overwrite(std::string_view ns, const Json& value) {
        auto current = ct::vault::get_private_metadata(*vault, ns);
        ASSERT_TRUE(current.ok());
        ASSERT_EQ(store::testing::code_of(ct::vault::put_private_metadata(*vault, ns, value, *current)), "ok") << ns;
    }

    Directory directory_of(std::string_view account, std::vector<DirectoryEntry> entries, std::uint64_t revision = 0) {
        return Directory{1, revision, std::string(account), std::move(entries)};
    }
    // The identity of the local device and its directory, written as start-up writes them.
    void seed(std::string_view account, std::vector<DirectoryEntry> entries, std::uint64_t revision = 0) {
        overwrite(ct::vault::kRemoteIdentityNamespace, ct::records::to_value(identity_of(account, local)));
        overwrite(ct::vault::kRemoteDirectoryNamespace,
                  ct::records::to_value(directory_of(account, std::move(entries), revision)));
    }
    void seed_alone(std::string_view account, std::uint64_t revision = 0) {
        seed(account, {DirectoryEntry{local, false}}, revision);
    }

    Directory stored_directory() {
        const auto value = stored(ct::vault::kRemoteDirectoryNamespace);
        if (!value)
            throw std::runtime_error("no directory stored");
        return ct::records::from_value<Directory>(*value).value();
    }
    Identity stored_identity() {
        const auto value = stored(ct::vault::kRemoteIdentityNamespace);
        if (!value)
            throw std::runtime_error("no identity stored");
        return ct::records::from_value<Identity>(*value).value();
    }

    void insert_row(const DeviceRecord& record, std::string_view account, bool revoked = false) {
        ASSERT_EQ(store::testing::code_of(store::insert_device(db(), record, account, 1'718'000'000)), "ok");
        if (revoked)
            exec("UPDATE devices SET revoked_at=1,trust='revoked' WHERE id=?1", {store::SqlValue(record.device_id)});
    }
    void exec(std::string_view sql, const std::vector<store::SqlValue>& params = {}) {
        const auto done = store::execute_sql_params(db(), sql, params);
        ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message;
    }
    std::vector<std::string> row_accounts() {
        std::vector<std::string> out;
        (void)store::for_each_row(db(), "SELECT id || ' ' || account_id FROM devices ORDER BY id", {},
                                  [&](const store::Statement& row) {
                                      out.push_back(row.column_text(0).value());
                                      return ct::base::Status{};
                                  });
        return out;
    }
    std::int64_t count(std::string_view sql) {
        auto row = store::query_first_row(db(), sql, {});
        if (!row || !*row)
            return -1;
        return store::testing::value_or((*row)->column_int64(0), -1);
    }

    // The bytes of vault.enc: equal before and after a call means that the call wrote nothing
    // (every write seals afresh under a new nonce).
    std::string vault_bytes() const {
        std::ifstream in(folder / "vault.enc", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace ct::remote::testing
