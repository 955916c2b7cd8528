// The vault's data path at 100, 1,000, 10,000 and 100,000 credentials: API-key-like records spread
// over 10 types, sealed under the software key of the tests, on the real file system
// (so every save includes its flushes, measured alone as WriteVaultFile). Goals: load at
// 10,000 within 30 ms, save within 50 ms, both growing linearly; a get from an unchanged
// vault costs about the same at any size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "ct-vault/credentials.hpp"
#include "ct-vault/vault_file.hpp"
#include "ct-vault/vault_handle.hpp"
#include "ct-vault/write_lock.hpp"
#include "ct-vault/fixtures.hpp"  // tests/: the software key metadata of the tests
#include "fixture_per_size.hpp"
#include "vault_document.hpp"

namespace {

using namespace ct::vault;

const MasterKeyMetadata& metadata() {
    static const MasterKeyMetadata meta = testing::valid_metadata(KeyProvider::software_key);
    return meta;
}
std::array<std::uint8_t, 32> bench_key() {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x42);
    return k;
}

// The vault of one size, removed at exit.
class Folder {
  public:
    explicit Folder(std::size_t credentials) {
        std::string pattern = (std::filesystem::temp_directory_path() / "ct-vault-bench.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        document_ = ct::bench::make_vault_document(credentials);
        // Sealed and written as initialisation writes a new vault.
        auto content = encrypt_vault_file(document_, bench_key(), metadata());
        if (!content.ok() || !write_vault_file(open(), std::string_view(*content)).ok())
            throw std::runtime_error("cannot write the vault");
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Vault open() const {
        Vault vault = build_data_dir_paths(path_);
        install_master_key(*vault.keys, bench_key(), metadata(), false);
        return vault;
    }
    const VaultData& document() const { return document_; }

  private:
    std::filesystem::path path_;
    VaultData document_;
};

// A load by a handle that has read nothing yet: read, parse, decrypt and decode.
void BM_LoadVault(benchmark::State& state) {
    Folder& f = ct::bench::fixture_for<Folder>(state);
    for (auto _ : state) {
        state.PauseTiming();
        const Vault vault = f.open();
        state.ResumeTiming();
        auto data = load_vault(vault);
        if (!data.ok())
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(data);
    }
    state.SetComplexityN(state.range(0));
}

// A load by a handle whose last read is still the file: the kept document, copied.
void BM_LoadVaultUnchanged(benchmark::State& state) {
    Folder& f = ct::bench::fixture_for<Folder>(state);
    const Vault vault = f.open();
    (void)load_vault(vault);
    for (auto _ : state) {
        auto data = load_vault(vault);
        benchmark::DoNotOptimize(data);
    }
}

void BM_SaveVault(benchmark::State& state) {
    Folder& f = ct::bench::fixture_for<Folder>(state);
    const Vault vault = f.open();
    for (auto _ : state) {
        if (!save_vault(vault, f.document()).ok())
            state.SkipWithError("save failed");
    }
    state.SetComplexityN(state.range(0));
}

// The durable replace alone (temporary file written and flushed, renamed, folder flushed):
// the part of a save that is the disk's, not the vault's.
void BM_WriteVaultFile(benchmark::State& state) {
    Folder& f = ct::bench::fixture_for<Folder>(state);
    const Vault vault = f.open();
    auto content = encrypt_vault_file(f.document(), bench_key(), metadata());
    if (!content.ok())
        return state.SkipWithError("seal failed");
    for (auto _ : state) {
        if (!write_vault_file(vault, std::string_view(*content)).ok())
            state.SkipWithError("write failed");
    }
}

// Lock, load, change one record, save, unlock.
void BM_SetCredential(benchmark::State& state) {
    Folder& f = ct::bench::fixture_for<Folder>(state);
    const Vault vault = f.open();
    CredentialWrite write;
    write.type = "type-3";
    write.name = "key-3";
    write.value = ct::base::SecretString("sk-live-" + ct::bench::random_token(40));
    write.overwrite = true;
    for (auto _ : state) {
        if (!set_credential(vault, write).ok())
            state.SkipWithError("set failed");
    }
}

// One get by a handle that has read nothing yet (a new process).
void BM_GetCredentialCold(benchmark::State& state) {
    Folder& f = ct::bench::fixture_for<Folder>(state);
    for (auto _ : state) {
        state.PauseTiming();
        const Vault vault = f.open();
        state.ResumeTiming();
        auto found = get_credential(vault, "type-7", "key-7");
        if (!found.ok())
            state.SkipWithError("get failed");
        benchmark::DoNotOptimize(found);
    }
}

// Gets by a long-lived handle (the helper's) while the vault does not change.
void BM_GetCredentialUnchanged(benchmark::State& state) {
    Folder& f = ct::bench::fixture_for<Folder>(state);
    const Vault vault = f.open();
    (void)get_credential(vault, "type-7", "key-7");
    for (auto _ : state) {
        auto found = get_credential(vault, "type-7", "key-7");
        if (!found.ok())
            state.SkipWithError("get failed");
        benchmark::DoNotOptimize(found);
    }
}

// The helper's `list` of every credential by a long-lived handle while the vault does not
// change: the summaries written as the answer's text from the document the handle keeps,
// whose records lie in memory as the load left them.
void BM_ListCredentialsUnchanged(benchmark::State& state) {
    Folder& f = ct::bench::fixture_for<Folder>(state);
    const Vault vault = f.open();
    if (!list_credentials_json(vault, std::nullopt).ok())
        return state.SkipWithError("list failed");
    for (auto _ : state) {
        auto listed = list_credentials_json(vault, std::nullopt);
        if (!listed.ok())
            state.SkipWithError("list failed");
        benchmark::DoNotOptimize(listed);
    }
    state.SetComplexityN(state.range(0));
}

// Reads with `read` a vault file this process has not read yet: each round puts a new file in
// place first, as every save does.
template <typename Read>
void read_new_files(benchmark::State& state, const Read& read) {
    Folder& f = ct::bench::fixture_for<Folder>(state);
    const Vault vault = f.open();
    auto content = encrypt_vault_file(f.document(), bench_key(), metadata());
    if (!content.ok())
        return state.SkipWithError("seal failed");
    for (auto _ : state) {
        state.PauseTiming();
        if (!write_vault_file(vault, std::string_view(*content)).ok())
            state.SkipWithError("write failed");
        state.ResumeTiming();
        if (!read(vault))
            state.SkipWithError("read failed");
    }
    state.SetComplexityN(state.range(0));
}

// The key metadata alone: what a program that only needs the vault's key pays.
void BM_ReadMasterKeyMetadata(benchmark::State& state) {
    read_new_files(state, [](const Vault& vault) {
        auto read = read_master_key_metadata(vault.vault_path);
        benchmark::DoNotOptimize(read);
        return read.ok() && read->has_value();
    });
}

// The outer record read as a load reads it, the ciphertext decoded: the read that the
// metadata read above once made.
void BM_ReadVaultFile(benchmark::State& state) {
    read_new_files(state, [](const Vault& vault) {
        auto opened = open_vault_file(vault.vault_path);
        if (!opened.ok() || !*opened)
            return false;
        auto read = read_vault_file(**opened, vault.vault_path);
        benchmark::DoNotOptimize(read);
        return read.ok();
    });
}

// The proof of a command-line get's unlock, the provider aside: vault.enc read, decrypted and
// checked whole while only the asked credential is kept (BM_LoadVault keeps the document).
void BM_ProveForOneCredential(benchmark::State& state) {
    read_new_files(state, [](const Vault& vault) {
        auto opened = open_vault_file(vault.vault_path);
        if (!opened.ok() || !*opened)
            return false;
        auto read = read_vault_file(**opened, vault.vault_path);
        if (!read.ok())
            return false;
        const auto key = bench_key();
        auto proof = decrypt_checked_file_credential(read->file, read->checked, MasterKeyView(key.data(), key.size()),
                                                     "type-7", "key-7");
        benchmark::DoNotOptimize(proof);
        return proof.ok() && proof->record.has_value();
    });
}

#define VAULT_SIZES ->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_LoadVault) VAULT_SIZES->Complexity(benchmark::oN);
BENCHMARK(BM_LoadVaultUnchanged) VAULT_SIZES;
BENCHMARK(BM_SaveVault) VAULT_SIZES->Complexity(benchmark::oN);
BENCHMARK(BM_WriteVaultFile) VAULT_SIZES;
BENCHMARK(BM_SetCredential) VAULT_SIZES;
BENCHMARK(BM_GetCredentialCold) VAULT_SIZES;
BENCHMARK(BM_GetCredentialUnchanged) VAULT_SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListCredentialsUnchanged) VAULT_SIZES->Complexity(benchmark::oN);
BENCHMARK(BM_ReadMasterKeyMetadata) VAULT_SIZES->Complexity(benchmark::oN);
BENCHMARK(BM_ReadVaultFile) VAULT_SIZES;
BENCHMARK(BM_ProveForOneCredential) VAULT_SIZES->Complexity(benchmark::oN);

}  // namespace
