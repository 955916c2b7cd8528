#include "ct-cli/os/scan_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "ct-base/random.hpp"
#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-base/utf.hpp"
#include "ct-cli/os/standard_streams.hpp"

namespace ct::cli::os {

namespace fs = std::filesystem;
using base::SecretString;
using base::UniqueFd;

namespace {

constexpr mode_t kPermissionBits = 0777;

struct OpenedFile {
    UniqueFd fd;
    struct stat st {};
};

std::optional<OpenedFile> open_regular(const fs::path& path, bool follow_links) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    OpenedFile file{UniqueFd(::open(path.c_str(), flags)), {}};
    if (!file.fd || ::fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode))
        return std::nullopt;
    return file;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The backup holds the secret: the original's permission bits, without the group's when the
// backup could not get the original's group (another group's members must not gain access).
bool make_backup(const fs::path& backup, const struct stat& original, std::string_view text) {
    UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    if (::fchown(fd.get(), static_cast<uid_t>(-1), original.st_gid) != 0) {
        // Not fatal: the group the backup ended up with is checked below.
    }
    struct stat made {};
    bool ok = ::fstat(fd.get(), &made) == 0;
    mode_t mode = original.st_mode & kPermissionBits;
    if (ok && made.st_gid != original.st_gid)
        mode &= ~static_cast<mode_t>(070);
    ok = ok && ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), text).ok() && ::fsync(fd.get()) == 0;
    if (!ok)
        (void)::unlink(backup.c_str());
    return ok;
}

// Where the opened file really is: a link followed at opening is replaced at its target.
std::optional<fs::path> opened_path(int fd) {
    char buf[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX)
        return std::nullopt;
    fs::path path(std::string(buf, static_cast<std::size_t>(n)));
    if (!path.is_absolute())
        return std::nullopt;  // " (deleted)" files and other pseudo names are not absolute paths
    return path;
}

// Writes `text` to a new file beside `target` with the original's owner, group and mode, and
// renames it over `target` once the name still shows the file that was read. The errno of
// the first failure, or 0.
int replace_atomically(const fs::path& target, const struct stat& original, std::string_view text) {
    auto suffix = base::random_bytes(6);
    if (!suffix.ok())
        return EIO;
    const fs::path folder = target.parent_path();
    // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict for `"." + string`.
    std::string name = ".";
    name += target.filename().string();
    name += ".corsanth-";
    name += base::to_hex(*suffix);
    const fs::path temporary = folder / name;
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return errno;
    int error = 0;
    struct stat now {};
    // Another user's file cannot keep its owner once replaced by one of ours, nor a group we
    // are not in: that is refused here rather than changing who may read the file.
    if (::fchown(fd.get(), original.st_uid, original.st_gid) != 0 || ::fchmod(fd.get(), original.st_mode & 07777) != 0)
        error = errno;
    else if (auto written = write_all(fd.get(), text); !written.ok())
        error = written.error().os_errno;
    else if (::fsync(fd.get()) != 0)
        error = errno;
    else if (::stat(target.c_str(), &now) != 0)
        error = errno;
    else if (!same_file(now, original))
        error = EBUSY;  // the name now shows another file: it is left alone
    else if (::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0) {
        (void)::unlink(temporary.c_str());
        return error;
    }
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        (void)::fsync(dir.get());
    return 0;
}

}  // namespace

std::optional<SecretString> read_scan_candidate(const fs::path& path, bool follow_links) {
    auto file = open_regular(path, follow_links);
    if (!file)
        return std::nullopt;
    auto text = read_to_end(file->fd.get());
    if (!text.ok() || !base::is_valid_utf8(text->view()))
        return std::nullopt;
    return std::move(*text);
}

fs::path choose_backup_name(const fs::path& path) {
    const std::string base = path.string() + ".bak-corsanth";
    struct stat st {};
    if (::lstat(base.c_str(), &st) != 0)
        return base;
    for (unsigned n = 2;; ++n) {
        const std::string candidate = base + "-" + std::to_string(n);
        if (::lstat(candidate.c_str(), &st) != 0)
            return candidate;
    }
}

RewriteOutcome rewrite_scan_file(const fs::path& path, const std::vector<ScanReplacement>& replacements,
                                 bool follow_links) {
    RewriteOutcome outcome;
    auto file = open_regular(path, follow_links);
    if (!file)
        return outcome;
    const auto text = read_to_end(file->fd.get());
    if (!text.ok() || !base::is_valid_utf8(text->view()))
        return outcome;

    outcome.backup = choose_backup_name(path);
    if (!make_backup(outcome.backup, file->st, text->view())) {
        outcome.kind = RewriteOutcome::Kind::backup_failed;
        return outcome;
    }
    const SecretString rebuilt = rebuild_text(text->view(), replacements);
    const auto target = follow_links ? opened_path(file->fd.get()) : std::optional<fs::path>(path);
    const int error = target ? replace_atomically(*target, file->st, rebuilt.view()) : ENOENT;
    if (error != 0) {
        outcome.kind = RewriteOutcome::Kind::write_failed;
        outcome.error = base::errno_text(error);
        return outcome;
    }
    outcome.kind = RewriteOutcome::Kind::rewritten;
    return outcome;
}

void remove_scan_backups(const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths)
        (void)::unlink(path.c_str());
}

}  // namespace ct::cli::os
