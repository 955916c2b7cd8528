#include "ct-relay-client/config/relay_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ct-base/unique_fd.hpp"
#include "ct-base/utf.hpp"
#include "ct-net/url.hpp"
#include "ct-records/relay_ids.hpp"
#include "ct-relay-client/config/toml_strings.hpp"
#include "ct-relay-client/helper/helper_client.hpp"

namespace ct::relay_client {

namespace {

constexpr auto kInvalid = RelayClientErrorCode::invalid_relay_configuration;


// The file's bytes when the descriptor shows a trusted regular file; none otherwise.
std::optional<std::string> read_trusted(const std::filesystem::path& path, uid_t owner) {
    const ct::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    std::string text(kRelayConfigLimit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kRelayConfigLimit)
        return std::nullopt;
    text.resize(got);
    return text;
}

}  // namespace

RelayResult<std::string> relay_url_check(std::string_view text) {
    auto url = ct::net::parse_url(text);
    if (!url)
        return kInvalid;
    const bool loopback = is_loopback_host(url->host);
    if (!(url->scheme == "https" || (url->scheme == "http" && loopback)))
        return kInvalid;
    if (!url->has_host || url->host.empty() || !url->username.empty() || !url->password.empty() || url->query ||
        url->fragment || url->opaque_path)
        return kInvalid;
    if (!url->path.ends_with('/'))
        url->path.push_back('/');
    return ct::net::serialize_url(*url);
}

RelayResult<RelayBinding> relay_config_load(const std::filesystem::path& path, uid_t owner) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? RelayResult<RelayBinding>(RelayBinding{}) : RelayResult<RelayBinding>(kInvalid);
    // One reading serves both forms: the size, UTF-8 and trust rules are the reading's own.
    const auto text = read_trusted(path, owner);
    if (!text || !ct::base::is_valid_utf8(*text) || text->starts_with("\xEF\xBB\xBF"))
        return kInvalid;
    const auto keys = read_toml_strings(*text);
    if (!keys)
        return kInvalid;
    if (keys->size() == 3 && keys->contains("relay_url") && keys->contains("device_id") &&
        keys->contains("account_id")) {
        auto url = relay_url_check(keys->at("relay_url"));
        const std::string& device_id = keys->at("device_id");
        const std::string& account_id = keys->at("account_id");
        if (url && ct::records::is_device_id(device_id) && ct::records::is_account_id(account_id))
            return RelayBinding(RelayConfig{std::move(*url), device_id, account_id});
    }
    if (keys->size() == 1 && keys->contains("relay_url") && relay_url_check(keys->at("relay_url")).ok())
        return RelayBinding{};
    return kInvalid;
}

boost::asio::awaitable<RelayResult<RelayBinding>> load_binding(const std::filesystem::path& path,
                                                               const HelperClient& helper, uid_t owner) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        co_return relay_config_load(path, owner);
    if (errno == ENOENT)
        co_return RelayBinding{};
    if (errno != EACCES)
        co_return kInvalid;
    auto presence = co_await helper.config_presence();
    if (!presence)
        co_return std::move(presence).error();
    if (presence->exists)
        co_return kInvalid;
    co_return RelayBinding{};
}

}  // namespace ct::relay_client
