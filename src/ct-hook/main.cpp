// The hook program: moves bytes between the agent and hook_entry, nothing more.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-hook/hook_entry.hpp"
#include "ct-platform/os/process_setup.hpp"
#if CT_HOOK_CRYPTO_ON_DEMAND
#include "ct-hook/crypto_on_demand.hpp"
#endif

namespace {

std::optional<ct::base::SecretString> read_all_stdin() {
    ct::base::SecretString bytes;
    char buf[65536];
    std::optional<ct::base::SecretString> out;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                out.emplace(std::move(bytes));
            break;
        }
        bytes.append(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ct::base::secure_wipe(buf, sizeof buf);
    return out;
}

// A failed write changes nothing: the agent reads what it gets, and the status stays.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
#if CT_TEST_HOOKS
    if (auto staged = ct::platform::os::check_staged_root(); !staged.ok()) {
        write_all(STDERR_FILENO, "ct-hook: " + staged.error().message + "\n");
        return 1;
    }
#endif
    std::vector<std::string_view> args;
    for (int k = 1; k < argc; ++k)
        args.emplace_back(argv[k]);
    const char* hooks = std::getenv("CORSANTH_HOOKS");
    ct::hook::HelperLinkSettings link;
#if CT_HOOK_CRYPTO_ON_DEMAND
    link.before_connect = ct::hook::load_crypto_on_demand;
#endif
    const auto run = ct::hook::hook_entry(args, hooks ? std::optional<std::string_view>(hooks) : std::nullopt,
                                          read_all_stdin, link);
    write_all(STDERR_FILENO, run.err);
    write_all(STDOUT_FILENO, run.out);
    return run.status;
}
