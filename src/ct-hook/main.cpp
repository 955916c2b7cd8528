// The hook program: moves bytes between the agent and hook_entry, nothing more.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// What standard input will hold, as far as it can be known before reading: the size of a file,
// or what a pipe holds already (a client writes the whole event before it waits). The buffer
// then grows, and is wiped and moved, at most a few times, not once for each doubling.
// Only a guess, so a huge file reserves no more than events are.
std::size_t expected_input_size() {
    constexpr std::size_t kMostReserved = std::size_t{16} << 20;
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return std::min(static_cast<std::size_t>(st.st_size), kMostReserved);
    int queued = 0;
    if (::ioctl(STDIN_FILENO, FIONREAD, &queued) == 0 && queued > 0)
        return std::min(static_cast<std::size_t>(queued), kMostReserved);
    return 0;
}

std::optional<ct::base::SecretString> read_all_stdin() {
    ct::base::SecretString bytes;
    bytes.reserve(expected_input_size());
    char buf[16384];
    std::size_t used = 0;  // of `buf`: the most one read filled, all that needs wiping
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
        used = std::max(used, static_cast<std::size_t>(n));
        bytes.append(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ct::base::secure_wipe(buf, used);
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
