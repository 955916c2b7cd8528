// The mailbox checks that prove an OAuth2 access token opens a mailbox: the IMAP XOAUTH2 login
// and the Microsoft Graph folder read. Each yields its report as a JSON value, or the message
// of a check that could not run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::mcp {

// Logs in to `host` (port 993 when none) as `username` with SASL XOAUTH2, examines the inbox
// and logs out, all within `limit`. The report holds `authenticated` and the mailbox details.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> imap_login_check(
    std::chrono::steady_clock::duration limit, const std::string& host, const std::optional<std::uint16_t>& port,
    const std::string& username, const ct::base::SecretString& access_token);

// Reads `folder` (the inbox when none) and its `top` newest messages through Microsoft Graph.
// The report holds `ok` and the folder details.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> graph_mail_read(
    const ct::base::SecretString& access_token, const std::optional<std::string>& folder,
    const std::optional<std::uint32_t>& top);

}  // namespace ct::mcp
