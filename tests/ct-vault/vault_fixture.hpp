// Unlocked vault handles over a temporary folder, and writers in concurrent child processes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ct-vault/vault_file.hpp"
#include "ct-vault/vault_handle.hpp"
#include "fixtures.hpp"

namespace ct::vault::testing {

inline std::array<std::uint8_t, 32> test_key(std::uint8_t v = 0x42) {
    std::array<std::uint8_t, 32> k{};
    k.fill(v);
    return k;
}

// A handle over `dir` unlocked with the key and metadata, as unlocking would leave it.
inline Vault open_vault(const std::filesystem::path& dir, std::uint8_t key_byte = 0x42,
                        const std::optional<MasterKeyMetadata>& metadata = valid_metadata(KeyProvider::software_key),
                        bool read_only = false) {
    Vault vault = build_data_dir_paths(dir);
    install_master_key(*vault.keys, test_key(key_byte), metadata, read_only);
    return vault;
}

// Seals `data` into dir/vault.enc under the key and metadata (what initialisation writes).
inline void write_sealed_vault(const std::filesystem::path& dir, const VaultData& data, std::uint8_t key_byte = 0x42,
                               const MasterKeyMetadata& metadata = valid_metadata(KeyProvider::software_key)) {
    const Vault vault = build_data_dir_paths(dir);
    auto content = encrypt_vault_file(data, test_key(key_byte), metadata);
    if (!content.ok())
        throw std::runtime_error(content.error().message);
    auto written = write_vault_file(vault, std::string_view(*content));
    if (!written.ok())
        throw std::runtime_error(written.error().message);
}

// An initialised empty vault in `dir` and a handle unlocked over it.
inline Vault make_unlocked_vault(const std::filesystem::path& dir, std::uint8_t key_byte = 0x42) {
    write_sealed_vault(dir, VaultData{}, key_byte);
    return open_vault(dir, key_byte);
}

// What dir/vault.enc holds now, read through a handle of its own.
inline VaultData read_stored_vault(const std::filesystem::path& dir) {
    auto data = load_vault(open_vault(dir));
    if (!data.ok())
        throw std::runtime_error(data.error().message);
    return std::move(*data);
}

// Forks n children that all start fn(i) at the same moment; answers their exit statuses
// (-1 for a child ended by a signal).
inline std::vector<int> run_children_together(int n, const std::function<int(int)>& fn) {
    int gate[2];
    if (::pipe(gate) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0) {
            }
            ::_exit(fn(i));
        }
        pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // every child's read ends now
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

}  // namespace ct::vault::testing
