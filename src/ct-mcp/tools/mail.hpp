// The mail tools: checks that an oauth2 credential really opens a mailbox, over IMAP with
// XOAUTH2 or through Microsoft Graph, without the token ever reaching the agent; and the
// settings both checks run with, which the approval continuation shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-mcp/args.hpp"
#include "ct-mcp/mail/graph.hpp"
#include "ct-mcp/mail/imap.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

// How the checks reach their servers. Outside test builds always the defaults: the built-in
// roots, the real addresses, Graph's 20 s and 2 MiB.
struct MailSettings {
    ImapSettings imap;
    ct::net::HttpsClientSettings graph = graph_client_settings();
};
MailSettings mail_settings();
#ifdef CT_TEST_HOOKS
// Replaces the settings for the rest of the process (none: the defaults again).
void set_mail_settings(std::optional<MailSettings> settings);
#endif

// The IMAP host of a provider's preset; none for a provider without one.
std::optional<std::string_view> imap_default_host(std::string_view provider);

boost::asio::awaitable<ToolOutcome> credential_imap_test(const ToolCall& call, ImapTestArgs args);
boost::asio::awaitable<ToolOutcome> credential_graph_mail_test(const ToolCall& call, GraphMailArgs args);

}  // namespace ct::mcp
