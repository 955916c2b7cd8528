/*
 * Writes private files into the run folder under HOME and keeps a process-wide list of them, so
 * that one call can delete them all. A write checks the permission, creates the file and lists it
 * under a single lock; removal clears the permission and takes the list under the same lock. File
 * names carry the writer's process id and start stamp, by which a later process can tell leftovers
 * from files still in use.
 */
#include "ct-mcp/run_files.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ct-base/random.hpp"
#include "ct-platform/os/process_image.hpp"

namespace ct::mcp {

namespace {

using ct::base::Error;
using ct::base::Result;
namespace platform_os = ct::platform::os;

struct WrittenFile {
    platform_os::PrivateRunDir dir;
    std::string name;
    platform_os::FileIdentity identity;
};

// `files` is touched only with the mutex held. `allowed` is atomic so that it can also be read and
// granted without the lock.
struct Registry {
    std::atomic<bool> allowed{false};
    std::mutex mutex;
    std::vector<WrittenFile> files;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return std::nullopt;
    return std::filesystem::path(home);
}

// A process id alone proves nothing, since ids are reused: for a file of 412 started at 9000, a
// process 412 started at 15000 means the writer is gone. Only a missing process counts as gone on
// failure; other read errors leave the state unknown.
platform_os::WriterState writer_state(std::uint32_t pid, std::uint64_t start) {
    auto stamp = platform_os::process_start_stamp("/proc", pid);
    if (!stamp)
        return stamp.error().os_errno == ENOENT || stamp.error().os_errno == ESRCH ? platform_os::WriterState::gone
                                                                                    : platform_os::WriterState::unknown;
    return *stamp == start ? platform_os::WriterState::alive : platform_os::WriterState::gone;
}

// Eight bytes give sixteen digits, high half first (0x3f becomes "3f"). An empty string reports
// that no random bytes were to be had, and the caller must check for it.
std::string random_hex16() {
    std::array<std::uint8_t, 8> bytes{};
    if (!ct::base::fill_random(bytes).ok())
        return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace

// Uses the same stamp reading as writer_state, so that the two compare equal while this process
// runs.
Result<RunFileWriter> current_run_file_writer() {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    auto start = platform_os::process_start_stamp("/proc", pid);
    if (!start)
        return std::move(start).error();
    return RunFileWriter{pid, *start};
}

void cleanup_stale_run_files() {
    const auto home = home_folder();
    if (!home)
        return;
    auto dir = platform_os::open_private_run_dir(*home);
    if (!dir)
        return;
    (void)platform_os::sweep_stale_run_files(*dir, writer_state);
}

// Each character yields exactly one ASCII byte, so the result has at most 100 bytes: "a b/ü"
// becomes "a_b__", the two bytes of "ü" giving one underscore.
std::string sanitize_file_label(std::string_view label) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < label.size() && characters < 100; ++characters) {
        const auto lead = static_cast<unsigned char>(label[i]);
        std::size_t length = 1;
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        // Continuation bytes of the same character are taken with it (a broken sequence ends
        // at the next byte that is not one).
        std::size_t end = i + 1;
        // For the bytes E4 B8 followed by "x", the length is 3 but the scan stops at "x", which is
        // then read as its own character: "_x".
        while (end < label.size() && end < i + length && (static_cast<unsigned char>(label[end]) & 0xC0) == 0x80)
            ++end;
        const char c = label[i];
        const bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                          (c >= '0' && c <= '9') || c == '-');
        out += keep ? c : '_';
        i = end;
    }
    return out;
}

Result<std::string> write_private_run_file(std::string_view label, std::string_view extension,
                                           std::string_view content) {
    // An early refusal that spares reading the process stamp; the overload below checks again
    // under the lock, and that check decides.
    if (!private_run_files_allowed())
        return Error::denied(std::string(kSessionLockedText));
    auto writer = current_run_file_writer();
    if (!writer)
        return std::move(writer).error();
    return write_private_run_file(*writer, label, extension, content);
}

Result<std::string> write_private_run_file(const RunFileWriter& writer, std::string_view label,
                                           std::string_view extension, std::string_view content) {
    Registry& r = registry();
    // Held until the file is listed. A concurrent removal therefore comes either first, and the
    // write is refused, or afterwards, and finds the file in the list.
    std::lock_guard lock(r.mutex);
    if (!r.allowed.load())
        return Error::denied(std::string(kSessionLockedText));
    const auto home = home_folder();
    if (!home)
        return Error::invalid(std::string(kHomeMissingText));
    auto dir = platform_os::open_private_run_dir(*home);
    if (!dir)
        return std::move(dir).error();
    const std::string random = random_hex16();
    if (random.empty())
        return Error::other("no random bytes for a private file name");
    // Process 412 started at 9000, with label "s1-api key" and extension "key", gives
    // "412.9000-s1-api_key-", sixteen digits and ".key". The extension is not sanitized, so
    // callers pass a plain word.
    const std::string name = std::to_string(writer.pid) + "." + std::to_string(writer.start) + "-" +
                             sanitize_file_label(label) + "-" + random + "." + std::string(extension);
    auto identity = platform_os::create_private_file(*dir, name, content);
    if (!identity)
        return std::move(identity).error();
    // Built before the folder is moved into the list, because its path is read here.
    std::string path = (dir->path / name).string();
    // Added directly, since register_private_run_file would take the mutex this function already
    // holds.
    r.files.push_back(WrittenFile{std::move(*dir), name, *identity});
    return path;
}

Result<std::string> write_private_key_file(const std::string& session_id, const std::string& type,
                                           const std::string& name, const std::optional<std::string>& field,
                                           ct::base::SecretString content) {
    // The whole label is cut to 100 characters later, so long names can lose their end; the random
    // digits still tell the files apart.
    const std::string label = session_id + "-" + type + "-" + name + "-" + field.value_or("value");
    auto path = write_private_run_file(label, "key", content.view());
    // SecretString wipes its storage when it goes; clearing now keeps the window short.
    content = ct::base::SecretString();
    return path;
}

void allow_private_run_files() { registry().allowed.store(true); }

bool private_run_files_allowed() { return registry().allowed.load(); }

void remove_private_run_files() {
    Registry& r = registry();
    // Takes the list out so that files are deleted without holding the lock. The held folders
    // close when this vector goes, after the last deletion.
    std::vector<WrittenFile> files;
    {
        std::lock_guard lock(r.mutex);
        r.allowed.store(false);
        files.swap(r.files);
    }
    for (const WrittenFile& file : files)
        platform_os::unlink_if_same_file(file.dir.run.get(), file.name, file.identity);
}

void register_private_run_file(platform_os::PrivateRunDir dir, std::string name, platform_os::FileIdentity identity) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.files.push_back(WrittenFile{std::move(dir), std::move(name), identity});
}

}  // namespace ct::mcp
