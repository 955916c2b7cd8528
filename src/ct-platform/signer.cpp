#include "ct-platform/signer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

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
    if (!der)
        return {os::kTrustSubjectNotTrusted, std::nullopt};
    // The roots are the trust anchor: whoever could replace them could sign anything, so
    // their folders must be as protected as the programs'.
    const fs::path roots_path = ct::base::paths::signing_roots();
    if (!check_path_chain_trusted(roots_path))
        return {os::kCertUntrustedRoot, std::nullopt};
    const auto roots = os::read_regular_file(roots_path, kMaxRootsBytes);
    if (!roots)
        return {os::kCertUntrustedRoot, std::nullopt};
    const UniqueFd content = os::open_regular_file(program);
    if (!content)
        return {os::kTrustSubjectNotTrusted, std::nullopt};
    return os::verify_cms_signature(content.get(), *der, *roots);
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
