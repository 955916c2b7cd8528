// The IMAP mailbox check: proves that an OAuth2 access token opens a mailbox by logging in
// over implicit TLS with SASL XOAUTH2, examining the inbox read-only and logging out. The
// token travels only in the authentication line; it is never part of a result or an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

#ifdef CT_TEST_HOOKS
#include "ct-net/https_client.hpp"
#endif

namespace ct::mcp {

// The outcome of a conversation that took place, also when the server refused the token.
struct ImapTestResult {
    bool authenticated = false;
    std::string host;      // as passed in, without port
    std::string username;  // as passed in
    std::optional<std::uint64_t> inbox_messages;  // the last EXISTS count after EXAMINE
    std::optional<std::string> server_error;      // why the login did not succeed
};

// Members in declaration order; absent ones left out.
ct::base::json::OrderedJson imap_test_result_value(const ImapTestResult& result);
// The same with two-space indentation.
std::string imap_test_result_pretty(const ImapTestResult& result);

inline constexpr std::uint16_t kImapDefaultPort = 993;

// How the check reaches servers: the built-in web roots and the real addresses. Test builds
// may replace the trust anchors and send a host:port pair to a port of 127.0.0.1, keeping the
// host for the server name and the certificate check.
struct ImapSettings {
#ifdef CT_TEST_HOOKS
    std::optional<std::string> trust_anchors_pem;
    std::vector<ct::net::ConnectTo> connect_to;
#endif
};

// Connects to host:port (993 when none), checks the TLS certificate against the host, logs in
// as `username` with the token, examines the inbox and logs out, all within `limit`. The
// error is the failure text in the process language (or a write error's own text).
boost::asio::awaitable<ct::base::Result<ImapTestResult>> imap_check(std::chrono::steady_clock::duration limit,
                                                                    std::string host, std::string username,
                                                                    ct::base::SecretString access_token,
                                                                    std::optional<std::uint16_t> port,
                                                                    ImapSettings settings = {});

}  // namespace ct::mcp
