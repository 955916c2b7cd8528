#include "ct-cli/remote/relay_config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/os/write_all.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-records/strict_reader.hpp"

namespace ct::cli {

namespace fs = std::filesystem;
using i18n::pick_text;

namespace {

constexpr std::size_t kMaxConfigBytes = 16384;
constexpr std::size_t kMaxIdBytes = 256;
constexpr char kRelayGroup[] = "corsanth-relay";

CliError bad_relay_url() {
    return invalid_argument_error(
        "relay URL 需要 HTTPS，且不能含用户信息、查询或片段；HTTP 仅允许回环 IP",
        "The relay URL requires HTTPS without user info, query or fragment; HTTP is allowed only for loopback IPs");
}
CliError invalid_config() {
    return CliError{"invalid_config",
                    pick_text("relay-client 配置格式不支持；请保留原文件并检查配置",
                              "Unsupported relay-client configuration; preserve the file and check it"),
                    {}};
}
CliError local_io_error() {
    return CliError{"local_io_error",
                    pick_text("无法读写配置；请检查路径与权限", "Cannot read or write configuration; check paths and permissions"),
                    {}};
}
CliError unsafe_path() {
    return CliError{"unsafe_path",
                    pick_text("配置目标必须为普通文件，不能为符号链接",
                              "The configuration target must be a regular file, not a symlink"),
                    {}};
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = host.find('.', from);
        const std::string_view label = host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!is_label_char(c))
                return false;
        if (dot == std::string_view::npos)
            return true;
        from = dot + 1;
    }
}

std::optional<std::uint16_t> read_port(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool is_loopback_literal(const std::string& host, bool bracketed) {
    if (bracketed) {
        in6_addr address{};
        return ::inet_pton(AF_INET6, host.c_str(), &address) == 1 && std::memcmp(&address, &in6addr_loopback, 16) == 0;
    }
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool acceptable_value(std::string_view value, bool limited) {
    return !value.empty() && !base::has_control_character(value) && (!limited || value.size() <= kMaxIdBytes);
}

std::string_view trimmed(std::string_view text) { return base::trim_white_space(text); }

// A value after "=", decoded; nothing for a form the file may not hold.
std::optional<std::string> read_value(std::string_view value) {
    if (value.empty())
        return std::nullopt;
    std::string decoded;
    std::string_view rest;
    if (value.front() == '"') {
        std::size_t i = 1;
        while (i < value.size() && value[i] != '"')
            i += value[i] == '\\' ? 2 : 1;
        if (i >= value.size())
            return std::nullopt;
        auto literal = records::parse_json_strict(value.substr(0, i + 1));
        if (!literal.ok() || !literal->is_string())
            return std::nullopt;
        decoded = base::json::to_std(literal->get_ref<const base::json::String&>());
        rest = value.substr(i + 1);
    } else if (value.front() == '\'') {
        const std::size_t close = value.find('\'', 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        decoded = std::string(value.substr(1, close - 1));
        rest = value.substr(close + 1);
    } else {
        return std::nullopt;
    }
    rest = trimmed(rest);
    if (!rest.empty() && rest.front() != '#')
        return std::nullopt;
    return decoded;
}

std::string json_quoted(std::string_view value) {
    return base::json::to_std(base::json::write_compact(base::json::Json(base::json::String(value.data(), value.size()))));
}

// An existing target that is a folder or a link is refused before it is read.
std::optional<CliError> refuse_unsafe_target(const fs::path& path, bool& exists) {
    struct stat st{};
    exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
        return unsafe_path();
    return std::nullopt;
}

std::atomic<unsigned> write_counter{0};

bool set_access(int fd, mode_t mode, const std::optional<gid_t>& group) {
    if (::geteuid() == 0 && ::fchown(fd, 0, group.value_or(0)) != 0)
        return false;
    return ::fchmod(fd, mode) == 0;
}

// The missing folders up to the file's own folder: that one gets the folder access, any
// missing folder above it is made 0755 for the owner alone (root on an install).
bool make_folders(const fs::path& folder, const ConfigFileAccess& access, bool own_folder = true) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (folder.has_parent_path() && folder.parent_path() != folder &&
        !make_folders(folder.parent_path(), access, false))
        return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return false;
    if (!own_folder)
        return ::fchmod(fd.get(), 0755) == 0;
    return set_access(fd.get(), access.folder_mode, access.group);
}

}  // namespace

RemoteOutcome<RelayUrl> check_relay_url(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F)
            return bad_relay_url();
        if (std::strchr("\"#'?@\\", c) != nullptr)
            return bad_relay_url();
    }
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos)
        return bad_relay_url();
    RelayUrl url;
    url.scheme = std::string(text.substr(0, sep));
    if (url.scheme != "https" && url.scheme != "http")
        return bad_relay_url();
    const std::string_view rest = text.substr(sep + 3);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (authority.empty())
        return bad_relay_url();
    url.authority = std::string(authority);
    url.port = url.scheme == "https" ? 443 : 80;
    const bool bracketed = authority.front() == '[';
    std::string_view port_text;
    bool has_port = false;
    if (bracketed) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return bad_relay_url();
        url.host = std::string(authority.substr(1, close - 1));
        in6_addr address{};
        if (::inet_pton(AF_INET6, url.host.c_str(), &address) != 1)
            return bad_relay_url();
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return bad_relay_url();
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (!is_host_name(url.host))
            return bad_relay_url();
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }
    if (has_port) {
        const auto port = read_port(port_text);
        if (!port)
            return bad_relay_url();
        url.port = *port;
    }
    if (url.scheme == "http" && !is_loopback_literal(url.host, bracketed))
        return bad_relay_url();
    if (path.find_first_of(";{}") != std::string_view::npos)
        return bad_relay_url();
    for (std::size_t from = 0; from <= path.size();) {
        const std::size_t end = std::min(path.find('/', from), path.size());
        const std::string_view segment = path.substr(from, end - from);
        if (segment == "." || segment == "..")
            return bad_relay_url();
        from = end + 1;
    }
    std::string_view kept = path;
    while (!kept.empty() && kept.back() == '/')
        kept.remove_suffix(1);
    url.path = std::string(kept);
    return url;
}

ConfigFileAccess relay_config_access() {
    const ::group* relay = ::getgrnam(kRelayGroup);
    if (!relay)
        return ConfigFileAccess{0600, 0700, std::nullopt};
    return ConfigFileAccess{0640, 0750, relay->gr_gid};
}

RemoteOutcome<RelayClientConfig> read_relay_client_config(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return local_io_error();
    std::string text(kMaxConfigBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return local_io_error();
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (!base::is_valid_utf8(text))
        return local_io_error();
    if (text.size() > kMaxConfigBytes)
        return invalid_config();

    RelayClientConfig config;
    bool seen_url = false;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t lf = text.find('\n', from);
        std::string_view line = std::string_view(text).substr(from, lf == std::string::npos ? std::string::npos : lf - from);
        from = lf == std::string::npos ? text.size() : lf + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = trimmed(line);
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return invalid_config();
        const std::string_view key = trimmed(line.substr(0, eq));
        const auto value = read_value(trimmed(line.substr(eq + 1)));
        if (!value)
            return invalid_config();
        if (key == "relay_url" && !seen_url) {
            if (!acceptable_value(*value, false))
                return invalid_config();
            config.relay_url = *value;
            seen_url = true;
        } else if (key == "device_id" && !config.device_id) {
            if (!acceptable_value(*value, true))
                return invalid_config();
            config.device_id = *value;
        } else if (key == "account_id" && !config.account_id) {
            if (!acceptable_value(*value, true))
                return invalid_config();
            config.account_id = *value;
        } else {
            return invalid_config();
        }
    }
    if (!seen_url)
        return invalid_config();
    auto url = check_relay_url(config.relay_url);
    if (auto* error = std::get_if<CliError>(&url))
        return std::move(*error);
    return config;
}

std::string relay_config_text(const RelayClientConfig& config) {
    std::string text = "relay_url = " + json_quoted(config.relay_url) + "\n";
    if (config.device_id)
        text += "device_id = " + json_quoted(*config.device_id) + "\n";
    if (config.account_id)
        text += "account_id = " + json_quoted(*config.account_id) + "\n";
    return text;
}

namespace {

// The file as it stands before a writer replaces it: none when there is none; an error for a
// folder or a link at the path, or a file that does not read (it is never overwritten).
RemoteOutcome<std::optional<RelayClientConfig>> current_config(const fs::path& path) {
    bool exists = false;
    if (auto refused = refuse_unsafe_target(path, exists))
        return std::move(*refused);
    if (!exists)
        return std::optional<RelayClientConfig>();
    auto current = read_relay_client_config(path);
    if (auto* error = std::get_if<CliError>(&current))
        return std::move(*error);
    return std::optional<RelayClientConfig>(std::get<RelayClientConfig>(std::move(current)));
}

}  // namespace

std::optional<CliError> save_relay_binding(const fs::path& path, const records::RelayBinding& binding) {
    auto url = check_relay_url(binding.relay_url);
    if (auto* error = std::get_if<CliError>(&url))
        return std::move(*error);
    if (!acceptable_value(binding.device_id, true) || !acceptable_value(binding.account_id, true))
        return invalid_response_error();
    auto current = current_config(path);
    if (auto* error = std::get_if<CliError>(&current))
        return std::move(*error);
    return write_config_file(path, relay_config_text({binding.relay_url, binding.device_id, binding.account_id}),
                             relay_config_access());
}

std::optional<CliError> set_relay_url(const fs::path& path, std::string_view url) {
    auto checked = check_relay_url(url);
    if (auto* error = std::get_if<CliError>(&checked))
        return std::move(*error);
    auto current = current_config(path);
    if (auto* error = std::get_if<CliError>(&current))
        return std::move(*error);
    RelayClientConfig config{std::string(url), std::nullopt, std::nullopt};
    if (const auto& existing = std::get<std::optional<RelayClientConfig>>(current)) {
        config.device_id = existing->device_id;
        config.account_id = existing->account_id;
    }
    return write_config_file(path, relay_config_text(config), relay_config_access());
}

std::optional<CliError> write_config_file(const fs::path& path, std::string_view text, const ConfigFileAccess& access) {
    if (!path.has_parent_path() || path.parent_path().empty())
        return invalid_argument_error("配置路径缺少父目录", "The configuration path has no parent directory");
    const fs::path folder = path.parent_path();
    if (!make_folders(folder, access))
        return local_io_error();
    bool exists = false;
    if (auto refused = refuse_unsafe_target(path, exists))
        return refused;

    const fs::path temporary =
        folder / (".corsanth-write-" + std::to_string(::getpid()) + "-" + std::to_string(write_counter++));
    bool written = false;
    {
        base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid())
            written = base::os::write_all(fd.get(), text).ok() && set_access(fd.get(), access.file_mode, access.group) &&
                      ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
    }
    if (written)
        written = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (written) {
        base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        written = dir.valid() && ::fsync(dir.get()) == 0;
    }
    (void)::unlink(temporary.c_str());
    if (!written)
        return local_io_error();
    return std::nullopt;
}

}  // namespace ct::cli
