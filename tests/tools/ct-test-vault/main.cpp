// ct-test-vault: makes and inspects vaults for end-to-end tests, with a software key whose
// bytes sit in vault.enc itself. Test use only; never installed.
//
//   ct-test-vault init DIR --passphrase P     a new vault in DIR (created when missing)
//   ct-test-vault status DIR                  the protection status as one JSON line
//   ct-test-vault set DIR TYPE NAME VALUE     stores a static credential (type created if needed)
//   ct-test-vault fill DIR TYPE COUNT         stores COUNT credentials key-0 … in one write
//
// Exit status 0 on success; 1 with "ct-test-vault: " and the message on standard error;
// 2 for a usage error.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-vault/credentials.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/protection_status.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/vault_handle.hpp"
#include "ct-vault/write_lock.hpp"
#include "support/software_key_ops.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: ct-test-vault init DIR --passphrase P | status DIR | set DIR TYPE NAME VALUE | fill DIR TYPE COUNT\n";

int usage() {
    std::fputs(kUsage.data(), stderr);
    return 2;
}

int fail(const ct::base::Error& error) {
    std::fprintf(stderr, "ct-test-vault: %s\n", error.message.c_str());
    return 1;
}

int init(const std::string& dir, const std::string& passphrase) {
    ct::vault::Vault vault = ct::vault::build_data_dir_paths(dir);
    ct::test::SoftwareKeyOps provider;
    if (auto st = ct::vault::initialize_vault(vault, provider, passphrase, "Initialize test vault"); !st.ok())
        return fail(st.error());
    return 0;
}

int status(const std::string& dir) {
    const ct::vault::Vault vault = ct::vault::build_data_dir_paths(dir);
    auto status = ct::vault::read_protection_status(vault);
    if (!status.ok())
        return fail(status.error());
    nlohmann::json out = nlohmann::json::object();  // keys in byte order
    out["provider"] = status->provider;
    if (status->tpm_backed)
        out["tpm_backed"] = *status->tpm_backed;
    out["recovery_configured"] = status->recovery_configured;
    out["device_binding"] = status->device_binding;
    out["migration_backup_present"] = status->migration_backup_present;
    out["legacy_key_present"] = status->legacy_key_present;
    out["hardware_required"] = status->hardware_required;
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

int set(const std::string& dir, const std::string& type, const std::string& name, const std::string& value) {
    ct::vault::Vault vault = ct::vault::build_data_dir_paths(dir);
    ct::test::SoftwareKeyOps provider;
    if (auto st = ct::vault::unlock_vault(vault, provider, "Unlock test vault"); !st.ok())
        return fail(st.error());
    auto checked = ct::vault::validate_value(value);
    if (!checked.ok())
        return fail(checked.error());
    ct::vault::CredentialWrite write;
    write.type = type;
    write.name = name;
    write.value = std::move(*checked);
    write.overwrite = true;
    if (auto written = ct::vault::set_credential(vault, write); !written.ok())
        return fail(written.error());
    return 0;
}

// Many credentials for measurements: the first stored as `set` would, the rest copied from it
// in one write of the vault.
int fill(const std::string& dir, const std::string& type, const std::string& count_text) {
    const unsigned long count = std::stoul(count_text);
    if (count == 0)
        return 0;
    if (const int first = set(dir, type, "key-0", "sk-test-value-0123456789abcdef"); first != 0)
        return first;
    ct::vault::Vault vault = ct::vault::build_data_dir_paths(dir);
    ct::test::SoftwareKeyOps provider;
    if (auto st = ct::vault::unlock_vault(vault, provider, "Unlock test vault"); !st.ok())
        return fail(st.error());
    auto filled = ct::vault::update_vault(vault, [&](ct::vault::VaultData& data) -> ct::base::Status {
        auto& records = data.credentials[type];
        const ct::vault::CredentialRecord model = records.at("key-0");
        for (unsigned long i = 1; i < count; ++i)
            records.emplace("key-" + std::to_string(i), model);
        return {};
    });
    if (!filled.ok())
        return fail(filled.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "init" && args[2] == "--passphrase")
        return init(args[1], args[3]);
    if (args.size() == 2 && args[0] == "status")
        return status(args[1]);
    if (args.size() == 5 && args[0] == "set")
        return set(args[1], args[2], args[3], args[4]);
    if (args.size() == 4 && args[0] == "fill")
        return fill(args[1], args[2], args[3]);
    return usage();
}
