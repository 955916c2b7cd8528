// An audit query: the first line of the input is the query's parameters, the rest the log.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-core/audit_query.hpp"
#include "ct-vault/vault_handle.hpp"
#include "fuzz_input.hpp"

namespace {

// The static is built on the first call and reused, so later inputs in the process share one
// directory under /tmp.
const ct::vault::Vault& scratch_vault() {
    static const ct::vault::Vault vault = [] {
        char dir[] = "/tmp/ct-fuzz-audit-XXXXXX";
        if (!::mkdtemp(dir))
            std::abort();
        return ct::vault::build_data_dir_paths(dir);
    }();
    return vault;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = ct::fuzz::as_text(data, size);
    const std::size_t lf = input.find('\n');
    const std::string_view params_text = input.substr(0, lf);
    // Without a newline the whole input is the parameters and the log is empty. For "{}", newline,
    // "abc", lf is 2 and the log is "abc".
    const std::string_view log = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    // The false turns exceptions off: malformed JSON comes back as a discarded value and the input
    // is skipped.
    const auto params = ct::base::json::Json::parse(params_text, nullptr, false);
    if (params.is_discarded())
        return 0;
    const ct::vault::Vault& vault = scratch_vault();
    {
        // Truncation drops the previous input's log, and the inner scope closes the stream so the
        // bytes are flushed before the query runs.
        std::ofstream out(vault.audit_path, std::ios::binary | std::ios::trunc);
        out.write(log.data(), static_cast<std::streamsize>(log.size()));
    }
    const ct::ipc::ClientContext client;
    (void)ct::core::audit_query(vault, params, client);
    return 0;
}
