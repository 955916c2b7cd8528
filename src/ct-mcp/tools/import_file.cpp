#include "ct-mcp/tools/import_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ct-base/sanitize_text.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"

namespace ct::mcp {

namespace {

namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::i18n::pick_text;

Error not_found(const std::string& path) { return Error::invalid(pick_text("文件不存在：", "File not found: ") + path); }
Error too_large(const std::string& path) {
    return Error::invalid(pick_text("文件过大（超过 64KB）：", "File too large (over 64KB): ") + path);
}
Error invalid_characters() { return Error::invalid(pick_text("文件路径包含非法字符", "File path contains invalid characters")); }

std::optional<std::string> home_folder_text() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::string(found->pw_dir);
}

// A path the owner can read faithfully: valid UTF-8, no control character, no mark that hides
// or reorders text, at most 500 bytes.
bool displayable(std::string_view path) {
    if (path.size() > 500 || !ct::base::is_valid_utf8(path))
        return false;
    for (std::size_t pos = 0; pos < path.size();) {
        const auto c = ct::base::decode_utf8_char(path, pos);
        if (c.code_point < 0x20 || c.code_point == 0x7F || ct::base::is_invisible_mark(c.code_point))
            return false;
        pos += c.length;
    }
    return true;
}

}  // namespace

Result<ImportPath> resolve_import_path(const std::string& path) {
    std::string expanded = path;
    if (path.size() > 1 && path.starts_with("~/")) {
        const auto home = home_folder_text();
        if (!home)
            return Error::invalid(pick_text("无法确定当前用户的主目录", "Cannot determine the current user's home directory"));
        expanded = (fs::path(*home) / path.substr(2)).string();
    }
    if (!expanded.empty()) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(expanded, ec);
        if (!ec)
            expanded = absolute.string();
    }
    struct stat st {};
    if (::stat(expanded.c_str(), &st) != 0)
        return not_found(expanded);
    if (!S_ISREG(st.st_mode))
        return Error::invalid(pick_text("不是普通文件：", "Not a regular file: ") + expanded);
    if (static_cast<std::uint64_t>(st.st_size) > kImportFileLimit)
        return too_large(expanded);
    return ImportPath{expanded, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

Result<SecretString> read_import_file(const std::string& resolved, const ImportPath& checked) {
    const ct::base::UniqueFd fd = ct::platform::os::open_regular_file(resolved);
    if (!fd)
        return not_found(checked.path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno(checked.path);
    if (static_cast<std::uint64_t>(st.st_dev) != checked.identity.device ||
        static_cast<std::uint64_t>(st.st_ino) != checked.identity.inode)
        return not_found(checked.path);
    if (static_cast<std::uint64_t>(st.st_size) > kImportFileLimit)
        return too_large(checked.path);
    SecretString raw;
    char buffer[8192];
    // One byte beyond the limit tells a file that grew from one that did not.
    while (raw.size() <= kImportFileLimit) {
        const std::size_t want = std::min(sizeof buffer, kImportFileLimit + 1 - raw.size());
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ct::base::secure_wipe(buffer, sizeof buffer);
            return Error::from_errno(checked.path);
        }
        if (n == 0)
            break;
        raw.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    ct::base::secure_wipe(buffer, sizeof buffer);
    if (raw.size() > kImportFileLimit)
        return too_large(checked.path);
    SecretString text;
    ct::base::append_utf8_lossy(text, raw.view());
    return text;
}

boost::asio::awaitable<Result<ImportedFile>> import_secret_file(const std::string& path,
                                                                const std::string& target_label,
                                                                const ConfirmationDialog& dialog,
                                                                const std::string& note) {
    auto checked = resolve_import_path(path);
    if (!checked)
        co_return std::move(checked).error();
    if (!displayable(checked->path))
        co_return invalid_characters();
    char resolved_buffer[PATH_MAX];
    if (::realpath(checked->path.c_str(), resolved_buffer) == nullptr)
        co_return not_found(checked->path);
    const std::string resolved = resolved_buffer;
    std::string shown = checked->path;
    if (resolved != checked->path) {
        if (!displayable(resolved))
            co_return invalid_characters();
        shown += " \u2192 " + resolved;
    }
    const std::string message =
        pick_text("AI agent 请求从以下文件导入秘密：\n\n" + shown + "\n\n保存为凭证：" + target_label,
                  "An AI agent wants to import a secret from this file:\n\n" + shown + "\n\nSave as credential: " +
                      target_label) +
        note;
    const std::string label = pick_text("允许导入", "Allow import");
    if (!co_await ask_confirmation(message, label, dialog))
        co_return Error::denied(pick_text("用户拒绝了文件导入。", "The user declined the file import."));
    auto text = read_import_file(resolved, *checked);
    if (!text)
        co_return std::move(text).error();
    co_return ImportedFile{std::move(*text), checked->path, resolved, checked->identity};
}

}  // namespace ct::mcp
