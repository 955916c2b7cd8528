#include "ct-cli/os/owner_file_child.hpp"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ct-i18n/language.hpp"
#include "ct-platform/os/dialog_user.hpp"

namespace ct::cli::os {

namespace fs = std::filesystem;
using base::Error;
using base::SecretString;
using base::UniqueFd;

namespace {

// One message on the channel: its length as 8 bytes, then the bytes. Requests start with
// one letter naming the order.
constexpr char kRead = 'R';
constexpr char kRewrite = 'W';
constexpr char kRemove = 'D';
constexpr char kReady = 'K';

class Writer {
  public:
    void letter(char c) { out_.push_back(c); }
    void number(std::uint64_t n) {
        for (int i = 0; i < 8; ++i)
            out_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    void bytes(std::string_view text) {
        number(text.size());
        out_.append(text);
    }
    const SecretString& text() const { return out_; }

  private:
    SecretString out_;
};

class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool letter(char& c) {
        if (in_.empty())
            return false;
        c = in_.front();
        in_.remove_prefix(1);
        return true;
    }
    bool number(std::uint64_t& n) {
        if (in_.size() < 8)
            return false;
        n = 0;
        for (int i = 7; i >= 0; --i)
            n = (n << 8) | static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]);
        in_.remove_prefix(8);
        return true;
    }
    bool bytes(std::string_view& text) {
        std::uint64_t n = 0;
        if (!number(n) || n > in_.size())
            return false;
        text = in_.substr(0, n);
        in_.remove_prefix(n);
        return true;
    }
    bool done() const { return in_.empty(); }

  private:
    std::string_view in_;
};

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What the parent waits for one reply of the child, which runs as the owner and may be
// stopped or made to stall, and the most it believes of a reply's length.
constexpr auto kReplyDeadline = std::chrono::seconds(120);
constexpr std::uint64_t kReplyLimit = std::uint64_t{256} << 20;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Whether bytes can be read before the deadline (at once without one).
bool wait_readable(int fd, const Deadline& deadline) {
    if (!deadline)
        return true;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool receive_exact(int fd, char* into, std::size_t size, const Deadline& deadline = {}) {
    while (size > 0) {
        if (!wait_readable(fd, deadline))
            return false;
        const ssize_t n = ::recv(fd, into, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_message(int fd, const SecretString& payload) {
    Writer length;
    length.number(payload.size());
    return send_all(fd, length.text().view()) && send_all(fd, payload.view());
}

// The next message; nothing at the end of the stream or on a broken one. The length is
// only believed as far as bytes arrive, and up to `limit`; with a deadline, the whole
// message must arrive before it.
std::optional<SecretString> receive_message(int fd, std::uint64_t limit = UINT64_MAX, const Deadline& deadline = {}) {
    char header[8];
    if (!receive_exact(fd, header, sizeof header, deadline))
        return std::nullopt;
    std::uint64_t left = 0;
    Reader(std::string_view(header, sizeof header)).number(left);
    if (left > limit)
        return std::nullopt;
    SecretString payload;
    char chunk[8192];
    bool ok = true;
    while (left > 0) {
        const std::size_t part = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
        if (!receive_exact(fd, chunk, part, deadline)) {
            ok = false;
            break;
        }
        payload.append(std::string_view(chunk, part));
        left -= part;
    }
    base::secure_wipe(chunk, sizeof chunk);
    if (!ok)
        return std::nullopt;
    return payload;
}

std::string path_text(const fs::path& path) { return path.string(); }

// --- The child's side.

std::optional<SecretString> serve_one(std::string_view request, bool follow_links) {
    Reader in(request);
    Writer out;
    char op = 0;
    if (!in.letter(op))
        return std::nullopt;
    if (op == kRead) {
        std::uint64_t count = 0;
        if (!in.number(count))
            return std::nullopt;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::string_view path;
            if (!in.bytes(path))
                return std::nullopt;
            const auto text = read_scan_candidate(fs::path(std::string(path)), follow_links);
            out.letter(text ? 1 : 0);
            if (text)
                out.bytes(text->view());
        }
    } else if (op == kRewrite) {
        std::string_view path;
        std::uint64_t count = 0;
        if (!in.bytes(path) || !in.number(count))
            return std::nullopt;
        std::vector<ScanReplacement> replacements;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::string_view value, marker;
            ScanReplacement replacement;
            if (!in.bytes(value) || !in.number(replacement.line) || !in.bytes(marker))
                return std::nullopt;
            replacement.value = SecretString(value);
            replacement.marker = std::string(marker);
            replacements.push_back(std::move(replacement));
        }
        const RewriteOutcome outcome = rewrite_scan_file(fs::path(std::string(path)), replacements, follow_links);
        out.letter(static_cast<char>(outcome.kind));
        out.bytes(path_text(outcome.backup));
        out.bytes(outcome.error);
    } else if (op == kRemove) {
        std::uint64_t count = 0;
        if (!in.number(count))
            return std::nullopt;
        std::vector<fs::path> paths;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::string_view path;
            if (!in.bytes(path))
                return std::nullopt;
            paths.emplace_back(std::string(path));
        }
        remove_scan_backups(paths);
        out.letter(kReady);
    } else {
        return std::nullopt;
    }
    if (!in.done())
        return std::nullopt;
    return out.text();
}

bool ids_are(uid_t uid, gid_t gid) {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    return ::getresuid(&ru, &eu, &su) == 0 && ::getresgid(&rg, &eg, &sg) == 0 && ru == uid && eu == uid &&
           su == uid && rg == gid && eg == gid && sg == gid;
}

bool groups_are(const std::vector<gid_t>& wanted) {
    const int n = ::getgroups(0, nullptr);
    if (n < 0 || static_cast<std::size_t>(n) != wanted.size())
        return false;
    std::vector<gid_t> now(static_cast<std::size_t>(n));
    if (n > 0 && ::getgroups(n, now.data()) != n)
        return false;
    for (gid_t g : now)
        if (std::find(wanted.begin(), wanted.end(), g) == wanted.end())
            return false;
    return true;
}

// The child: takes the identity, keeps nothing but its end of the channel, then answers
// orders until the parent closes the channel. It never returns.
[[noreturn]] void run_child(const ScanIdentity& identity, int channel, pid_t parent) {
    if (identity.drop) {
        if (::setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
            ::setresgid(identity.gid, identity.gid, identity.gid) != 0 ||
            ::setresuid(identity.uid, identity.uid, identity.uid) != 0 || !ids_are(identity.uid, identity.gid) ||
            !groups_are(identity.groups))
            ::_exit(1);
    }
    // The child is a copy of the root parent, which holds the unlocked vault's key: no
    // process of the owner may trace it or read its memory. A uid change resets both flags.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0 || ::prctl(PR_GET_DUMPABLE) != 0 ||
        ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(1);
    if (channel > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(channel - 1), 0u) != 0)
        ::_exit(1);
    if (::syscall(SYS_close_range, static_cast<unsigned>(channel + 1), ~0u, 0u) != 0)
        ::_exit(1);
    const bool follow_links = ::geteuid() != 0;
    Writer ready;
    ready.letter(kReady);
    if (!send_message(channel, ready.text()))
        ::_exit(1);
    for (;;) {
        const auto request = receive_message(channel);
        if (!request)
            ::_exit(0);
        const auto reply = serve_one(request->view(), follow_links);
        if (!reply || !send_message(channel, *reply))
            ::_exit(1);
    }
}

}  // namespace

ScanIdentity resolve_scan_identity() {
    ScanIdentity identity;
    if (auto owner = platform::os::graphical_dialog_user(); owner && owner->drop) {
        identity.drop = true;
        identity.uid = owner->uid;
        identity.gid = owner->gid;
        identity.groups = std::move(owner->groups);
        identity.home = owner->home.empty() ? fs::path("/") : fs::path(owner->home);
        return identity;
    }
    identity.uid = ::geteuid();
    identity.gid = ::getegid();
    const char* home = std::getenv("HOME");
    identity.home = home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/");
    return identity;
}

base::Result<OwnerFileChild> OwnerFileChild::start(const ScanIdentity& identity) {
    const auto failed = [](int err) {
        return Error::os(err, i18n::pick_text("无法以调用者的身份访问文件：", "Cannot access files as the invoking user: ") +
                                  base::errno_text(err));
    };
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return failed(errno);
    UniqueFd mine(ends[0]);
    UniqueFd theirs(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return failed(errno);
    if (pid == 0) {
        mine.release();  // closed with the rest in the child
        run_child(identity, theirs.get(), parent);
    }
    theirs.reset();
    OwnerFileChild child(pid, std::move(mine));
    const auto ready = receive_message(child.channel_.get(), 1, std::chrono::steady_clock::now() + kReplyDeadline);
    if (!ready || ready->view() != std::string_view(&kReady, 1))
        return failed(EPERM);
    return child;
}

OwnerFileChild::OwnerFileChild(OwnerFileChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), channel_(std::move(other.channel_)) {}

OwnerFileChild::~OwnerFileChild() {
    // Every order has had its answer by now: the child is ended rather than waited for, so
    // a child the owner stopped cannot hold this process.
    channel_.reset();
    if (pid_ > 0) {
        (void)::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<SecretString> OwnerFileChild::exchange(const SecretString& request) {
    if (!channel_ || !send_message(channel_.get(), request))
        return std::nullopt;
    auto reply = receive_message(channel_.get(), kReplyLimit, std::chrono::steady_clock::now() + kReplyDeadline);
    if (!reply)
        channel_.reset();  // a broken, stalled or flooding child gets no further orders
    return reply;
}

std::vector<std::optional<SecretString>> OwnerFileChild::read_texts(const std::vector<fs::path>& paths) {
    std::vector<std::optional<SecretString>> texts(paths.size());
    Writer request;
    request.letter(kRead);
    request.number(paths.size());
    for (const fs::path& path : paths)
        request.bytes(path_text(path));
    const auto reply = exchange(request.text());
    if (!reply)
        return texts;
    Reader in(reply->view());
    for (auto& text : texts) {
        char present = 0;
        std::string_view bytes;
        if (!in.letter(present) || (present != 0 && !in.bytes(bytes)))
            return std::vector<std::optional<SecretString>>(paths.size());
        if (present != 0)
            text = SecretString(bytes);
    }
    return texts;
}

RewriteOutcome OwnerFileChild::rewrite(const fs::path& path, const std::vector<ScanReplacement>& replacements) {
    Writer request;
    request.letter(kRewrite);
    request.bytes(path_text(path));
    request.number(replacements.size());
    for (const ScanReplacement& replacement : replacements) {
        request.bytes(replacement.value.view());
        request.number(replacement.line);
        request.bytes(replacement.marker);
    }
    RewriteOutcome outcome;
    const auto reply = exchange(request.text());
    Reader in(reply ? reply->view() : std::string_view());
    char kind = 0;
    std::string_view backup, error;
    if (!reply || !in.letter(kind) || !in.bytes(backup) || !in.bytes(error) ||
        kind > static_cast<char>(RewriteOutcome::Kind::rewritten)) {
        // Nothing is known of what happened to the file: it may already be replaced.
        outcome.kind = RewriteOutcome::Kind::write_failed;
        outcome.backup = fs::path(path.string() + ".bak-corsanth*");
        outcome.error = i18n::pick_text("文件访问进程已结束", "the file access process ended");
        return outcome;
    }
    outcome.kind = static_cast<RewriteOutcome::Kind>(kind);
    outcome.backup = fs::path(std::string(backup));
    outcome.error = std::string(error);
    return outcome;
}

void OwnerFileChild::remove(const std::vector<fs::path>& paths) {
    Writer request;
    request.letter(kRemove);
    request.number(paths.size());
    for (const fs::path& path : paths)
        request.bytes(path_text(path));
    (void)exchange(request.text());
}

}  // namespace ct::cli::os
