#include "ct-cli/run_environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "ct-base/ascii_case.hpp"
#include "ct-base/os/write_all.hpp"
#include "ct-base/sanitize_text.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-base/utf.hpp"
#include "ct-cli/console.hpp"

namespace ct::cli {

namespace fs = std::filesystem;
using base::Error;

namespace {

bool usable_bundle(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uintmax_t>(info.st_size) <= kMaxCaBundleBytes;
}

// The whole bundle, checked again on the open descriptor (the path may have changed since).
base::Result<std::string> read_bundle(const fs::path& path) {
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > kMaxCaBundleBytes)
        return command_error("Cannot read the system CA bundle");
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return command_error("Cannot read the system CA bundle");
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

base::Status fill_ca_file(int fd, std::string_view ca_text, const std::vector<fs::path>& candidates) {
    for (const fs::path& candidate : candidates) {
        if (!usable_bundle(candidate))
            continue;
        auto bundle = read_bundle(candidate);
        if (!bundle)
            return std::move(bundle).error();
        if (!base::os::write_all(fd, *bundle).ok())
            return command_error("Cannot write the CA bundle");
        break;
    }
    if (!base::os::write_all(fd, ca_text).ok())
        return command_error("Cannot write the proxy CA");
    return {};
}

}  // namespace

fs::path user_temporary_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path folder = tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    return error ? folder : absolute;
}

std::vector<fs::path> default_bundle_candidates() {
    return {"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt"};
}

base::Result<fs::path> write_proxy_ca_file(const fs::path& temporary_folder, std::string_view session_id,
                                           std::string_view ca_text, const std::vector<fs::path>& candidates) {
    const fs::path folder = temporary_folder / ("corsanth-" + std::string(session_id));
    if (::mkdir(folder.c_str(), 0700) != 0)
        return command_error("Cannot create the proxy certificate directory");
    auto remove_folder = [&] {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    };
    const fs::path file = folder / "ca.pem";
    base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        remove_folder();
        return command_error("Cannot create the proxy certificate file");
    }
    auto filled = fill_ca_file(fd.get(), ca_text, candidates);
    fd.reset();
    if (!filled.ok()) {
        remove_folder();
        return std::move(filled).error();
    }
    return folder;
}

base::SecretString proxy_url(const base::SecretString& token, std::uint16_t port) {
    base::SecretString url("http://");
    url.append(token.view());
    url.append(":@127.0.0.1:");
    url.append(std::to_string(port));
    return url;
}

std::vector<base::SecretString> child_environment(const char* const* inherited,
                                                  const std::vector<std::string>& template_variables,
                                                  const base::SecretString& proxy_url, const fs::path& ca_file) {
    std::vector<std::pair<std::string, base::SecretString>> table;
    for (const std::string& name : template_variables)
        table.emplace_back(name, base::SecretString(kKeyPlaceholder));
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
        table.emplace_back(name, proxy_url);
    for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"})
        table.emplace_back(name, base::SecretString(ca_file.string()));
    table.emplace_back("NODE_USE_ENV_PROXY", base::SecretString("1"));
    table.emplace_back("NO_PROXY", base::SecretString(""));
    table.emplace_back("no_proxy", base::SecretString(""));

    std::vector<base::SecretString> out;
    for (const char* const* entry = inherited; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [table_name, value] : table)
            replaced = replaced || base::equal_ignoring_ascii_case(name, table_name);
        if (!replaced)
            out.emplace_back(text);
    }
    for (const auto& [name, value] : table) {
        base::SecretString entry(name);
        entry.append("=");
        entry.append(value.view());
        out.push_back(std::move(entry));
    }
    return out;
}

std::string sanitize_notice_label(std::string_view label) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < label.size() && kept < kNoticeLabelChars;) {
        const base::Utf8Char c = base::decode_utf8_char(label, pos);
        pos += c.length;
        const char32_t code = c.valid ? c.code_point : 0xFFFD;
        if (code <= 0x1F || (code >= 0x7F && code <= 0x9F) || base::is_invisible_mark(code))
            continue;
        base::append_utf8(out, code);
        ++kept;
    }
    return out;
}

}  // namespace ct::cli
