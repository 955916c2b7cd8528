// ct-test-client: a scriptable client of the helper's sockets for end-to-end tests.
//
//   ct-test-client --socket PATH [--as-uid UID] [--verify] [--send LINE]... [--timeout SECONDS]
//
// --as-uid drops to that uid (and its account's group, else the gid of the same number)
// with no supplementary groups before connecting. --verify checks the server as every
// client program does before it writes; a failed check prints its error and writes
// nothing. Each --send writes one line and prints the reply line on standard output;
// "[closed]" when the server closed the connection, "[timeout]" when no reply came.
// Exit status: 0 success, 1 usage or connection error, 2 failed verification, 3 time-out.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-platform/os/accounts.hpp"
#include "ct-platform/pipe_client.hpp"

namespace {

// Filled once by parse and then only read. Sends keep their command-line order, which is the order
// main writes them in.
struct Options {
    std::string socket;
    // Optional rather than a default number, since 0 is itself a uid that can be asked for.
    std::optional<uid_t> as_uid;
    bool verify = false;
    std::vector<std::string> sends;
    int timeout_seconds = 10;
};

// Leaves through std::exit, so no caller has to handle a return. Callers pass 1 or 2; the time-out
// status 3 is returned by main itself.
[[noreturn]] void fail(int status, const std::string& message) {
    std::fprintf(stderr, "ct-test-client: %s\n", message.c_str());
    std::exit(status);
}

template <typename T>
T parse_number(std::string_view text, const char* what) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: from_chars reports success on "12x" with value 12 and end at the "x".
    // Empty text and numbers too large for T set ec, as does "-1" for an unsigned T such as uid_t.
    if (ec != std::errc() || end != text.data() + text.size())
        fail(1, std::string("invalid ") + what + ": " + std::string(text));
    return value;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Moves the loop's own index, so the value is not read again as an option. Whatever
        // follows is taken as it stands: "--send --verify" sends the text "--verify" and turns no
        // check on.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(1, std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--socket")
            o.socket = value();
        else if (arg == "--as-uid")
            o.as_uid = parse_number<uid_t>(value(), "uid");
        else if (arg == "--verify")
            o.verify = true;
        else if (arg == "--send")
            o.sends.push_back(value());
        else if (arg == "--timeout")
            o.timeout_seconds = parse_number<int>(value(), "time-out");
        else
            fail(1, "unknown argument " + std::string(arg));
    }
    if (o.socket.empty())
        fail(1, "usage: ct-test-client --socket PATH [--as-uid UID] [--verify] [--send LINE]... [--timeout SECONDS]");
    return o;
}

void drop_privileges(uid_t uid) {
    // Stays in force when the lookup fails or finds no account: uid 4242 without an account gets
    // gid 4242.
    gid_t gid = static_cast<gid_t>(uid);
    if (auto account = ct::platform::os::lookup_account_by_uid(uid); account && *account)
        gid = (*account)->gid;
    // The order matters: changing groups needs the privilege that setresuid gives up, so the uid
    // goes last. Setting the real, effective and saved ids together leaves no old id to switch
    // back to.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        fail(1, "cannot drop to uid " + std::to_string(uid) + ": " + std::strerror(errno));
    uid_t r, e, s;
    // With size 0, getgroups returns only the count, so any result but 0 means groups are left or
    // the call failed.
    if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || ::getgroups(0, nullptr) != 0)
        fail(1, "the uid change did not hold");
}

bool write_line(int fd, const std::string& line) {
    const std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // peer into an error return instead of a SIGPIPE that would end the program before it
        // prints "[closed]".
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

enum class Reply { line, closed, timeout };

// Looks in pending before it polls, and leaves there whatever follows the newline. If "a\nb\n"
// arrives at once, this call yields "a" and the next yields "b" without touching the socket.
Reply read_line(int fd, std::string& pending, std::string& line, int timeout_seconds) {
    for (;;) {
        if (const auto nl = pending.find('\n'); nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return Reply::line;
        }
        pollfd p{fd, POLLIN, 0};
        // The wait starts anew on each pass, so the limit applies to each silence and not to the
        // reply as a whole.
        const int ready = ::poll(&p, 1, timeout_seconds * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return Reply::timeout;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream and receive errors count alike as closed; an unfinished line in pending is
        // not reported.
        if (n <= 0)
            return Reply::closed;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (o.as_uid)
        drop_privileges(*o.as_uid);

    // Comes after the uid change, so that the socket is opened with the new uid's rights.
    auto connected = ct::platform::open_pipe_client(o.socket);
    if (!connected)
        fail(1, "cannot connect to " + o.socket + ": " + connected.error().message);
    const int fd = connected->get();
    // write_line and read_line expect a blocking socket: on a non-blocking one a full send buffer
    // would give EAGAIN, which write_line reports as failure and main prints as "[closed]".
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(1, std::string("cannot use the connection: ") + std::strerror(errno));
    if (o.verify)
        if (auto verified = ct::platform::verify_helper_pipe_server(fd, o.socket); !verified)
            fail(2, verified.error().message);

    // Lives outside the loop so that bytes received beyond one reply are kept for the next.
    std::string pending;
    for (const std::string& line : o.sends) {
        if (!write_line(fd, line)) {
            // A close is a result the caller reads from the output, so the status is 0 and the
            // remaining lines are not sent.
            std::puts("[closed]");
            return 0;
        }
        std::string reply;
        switch (read_line(fd, pending, reply, o.timeout_seconds)) {
            case Reply::line:
                std::puts(reply.c_str());
                // Standard output to a pipe is block-buffered, so without this a reader would not
                // see the reply until later.
                std::fflush(stdout);
                break;
            case Reply::closed:
                std::puts("[closed]");
                return 0;
            case Reply::timeout:
                std::puts("[timeout]");
                return 3;
        }
    }
    return 0;
}
