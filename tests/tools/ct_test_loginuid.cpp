// ct-test-loginuid (UID|unset) -- PROGRAM ARGS…
//
// Sets the audit login uid of this process and then becomes PROGRAM. Root with an unset
// login uid counts as LocalSystem, root with login uid L as user L elevated, so tests and
// dev runs use this to start a program as either, whatever login they run from.
//
// Exit status 125 when the login uid cannot be written (immutable login uids, another user
// namespace): callers skip on it. 126/127 when PROGRAM cannot be run, as env(1) does.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kCannotSetLoginUid = 125;
constexpr std::uint32_t kUnsetLoginUid = 4294967295u;

[[noreturn]] void fail(int status, const std::string& message) {
    std::fprintf(stderr, "ct-test-loginuid: %s\n", message.c_str());
    std::_Exit(status);
}

bool parse_login_uid(std::string_view text, std::uint32_t& uid) {
    if (text == "unset") {
        uid = kUnsetLoginUid;
        return true;
    }
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // 4294967295 means "unset" to the kernel; it is spelled "unset" here.
    return error == std::errc() && end == text.data() + text.size() && uid != kUnsetLoginUid;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t uid = 0;
    if (argc < 4 || !parse_login_uid(argv[1], uid) || std::string_view(argv[2]) != "--")
        fail(2, "usage: ct-test-loginuid (UID|unset) -- PROGRAM ARGS...");

    const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        fail(kCannotSetLoginUid, std::string("cannot open /proc/self/loginuid: ") + std::strerror(errno));
    const std::string text = std::to_string(uid);
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int write_errno = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size()))
        fail(kCannotSetLoginUid, std::string("cannot set the login uid: ") +
                                     (written < 0 ? std::strerror(write_errno) : "short write"));

    ::execvp(argv[3], argv + 3);
    fail(errno == ENOENT ? 127 : 126,
         std::string("cannot run ") + argv[3] + ": " + std::strerror(errno));
}
