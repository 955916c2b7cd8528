#include "ct-mcp/tools/mail.hpp"

#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/groups.hpp"

namespace ct::mcp {

namespace {

ct::base::Error not_available_yet() {
    return ct::base::Error::other(ct::i18n::pick_text("此功能尚不可用", "This function is not available yet"));
}

}  // namespace

std::vector<ToolEntry> mail_tools() { return {}; }

// Neither check is built yet: both fail without contacting anything.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> imap_login_check(
    std::chrono::steady_clock::duration, const std::string&, const std::optional<std::uint16_t>&, const std::string&,
    const ct::base::SecretString&) {
    co_return not_available_yet();
}

boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> graph_mail_read(
    const ct::base::SecretString&, const std::optional<std::string>&, const std::optional<std::uint32_t>&) {
    co_return not_available_yet();
}

}  // namespace ct::mcp
