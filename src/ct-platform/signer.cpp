#include "ct-platform/signer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "ct-base/paths.hpp"
#include "ct-base/utf.hpp"
#include "ct-platform/os/cms_signature.hpp"
#include "ct-platform/os/files.hpp"
#include "ct-platform/trust.hpp"

namespace ct::platform {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Status;
using ct::base::UniqueFd;

namespace {

constexpr std::size_t kMaxSignatureBytes = 64 * 1024;
constexpr std::size_t kMaxRootsBytes = 1024 * 1024;
// The Windows name query used a buffer of 256 UTF-16 units, the terminating zero included.
constexpr std::size_t kMaxSignerNameUnits = 255;

// What identifies one version of a file without reading it: a file that changes gets a new
// change time (and usually size and modification time) or is another inode altogether.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;

    static FileStamp of(const struct stat& st) {
        return {st.st_dev,         st.st_ino,          st.st_size,         st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    }
    auto tied() const { return std::tie(dev, ino, size, mtime_sec, mtime_nsec, ctime_sec, ctime_nsec); }
    bool operator<(const FileStamp& other) const { return tied() < other.tied(); }
};

// A check hashes the whole program, and the helper checks its clients on every connection: a
// success is remembered for the exact versions of the program, its signature and the roots.
// Failures are never remembered. The trust rules on the files' folders are not part of this
// and run every time.
class SignatureCache {
  public:
    using Key = std::tuple<FileStamp, FileStamp, FileStamp>;

    std::optional<os::SignatureVerdict> find(const Key& key) {
        std::lock_guard held(mutex_);
        const auto it = verdicts_.find(key);
        if (it == verdicts_.end())
            return std::nullopt;
        return it->second;
    }
    void remember(const Key& key, const os::SignatureVerdict& verdict) {
        std::lock_guard held(mutex_);
        if (verdicts_.size() >= kMaxEntries)
            verdicts_.clear();
        verdicts_[key] = verdict;
    }

  private:
    static constexpr std::size_t kMaxEntries = 64;
    std::mutex mutex_;
    std::map<Key, os::SignatureVerdict> verdicts_;
};

SignatureCache& signature_cache() {
    static SignatureCache cache;
    return cache;
}

fs::path signature_path(const fs::path& program) {
    fs::path sig = program;
    sig += ".sig";
    return sig;
}

os::SignatureVerdict check_signature(const fs::path& program) {
    const fs::path sig = signature_path(program);
    struct stat st {};
    if (::lstat(sig.c_str(), &st) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? os::kTrustNoSignature : os::kTrustSubjectNotTrusted,
                std::nullopt};
    if (!check_state_file_acl(sig))
        return {os::kTrustSubjectNotTrusted, std::nullopt};
    const auto der = os::read_regular_file(sig, kMaxSignatureBytes);
    struct stat sig_after {};
    if (!der || ::lstat(sig.c_str(), &sig_after) != 0)
        return {os::kTrustSubjectNotTrusted, std::nullopt};
    // The roots are the trust anchor: whoever could replace them could sign anything, so
    // their folders must be as protected as the programs'.
    const fs::path roots_path = ct::base::paths::signing_roots();
    if (!check_path_chain_trusted(roots_path))
        return {os::kCertUntrustedRoot, std::nullopt};
    const auto roots = os::read_regular_file(roots_path, kMaxRootsBytes);
    struct stat roots_after {};
    if (!roots || ::stat(roots_path.c_str(), &roots_after) != 0)
        return {os::kCertUntrustedRoot, std::nullopt};
    const UniqueFd content = os::open_regular_file(program);
    struct stat program_st {};
    if (!content || ::fstat(content.get(), &program_st) != 0)
        return {os::kTrustSubjectNotTrusted, std::nullopt};
    // Stamps taken after the reads: a file changed since then no longer matches the entry.
    const SignatureCache::Key key{FileStamp::of(program_st), FileStamp::of(sig_after), FileStamp::of(roots_after)};
    if (auto known = signature_cache().find(key))
        return *known;
    os::SignatureVerdict verdict = os::verify_cms_signature(content.get(), *der, *roots);
    if (verdict.status == 0)
        signature_cache().remember(key, verdict);
    return verdict;
}

}  // namespace

std::string_view expected_publisher_name() {
#if defined(CT_TEST_HOOKS)
    return "Corsanth Test Build";
#else
    return "Corsanth Code Signing";
#endif
}

Status verify_authenticode_signer(const fs::path& path, std::string_view expected_publisher) {
    const os::SignatureVerdict verdict = check_signature(path);
    if (verdict.status != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "signature check failed (0x%08x)", verdict.status);
        return Error::denied(text);
    }
    std::string name;
    if (verdict.signer_common_name)
        name = ct::base::truncate_utf16(ct::base::utf8_lossy(*verdict.signer_common_name), kMaxSignerNameUnits);
    if (name.empty())
        return Error::denied("signature has no readable signer");
    if (name != expected_publisher)
        return Error::denied("signed by " + name + ", expected " + std::string(expected_publisher));
    return {};
}

bool check_marker_file(const fs::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    return check_file_acl_trusted(path, kFileWriteMask).ok();
}

bool check_installed_binary_trusted(const fs::path& path) {
    if (!check_path_chain_trusted(path))
        return false;
    if (verify_authenticode_signer(path, expected_publisher_name()))
        return true;
    return check_marker_file(ct::base::paths::unsigned_agent_marker());
}

}  // namespace ct::platform
