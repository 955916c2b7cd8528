/*
 * Runs a table of URL texts through relay_client_for_url and checks for each row either the normal
 * form or the code invalid_relay_url. A second test looks at what a freshly made entry holds:
 * empty tables and the two time limits.
 */
#include "ct-relay-client/control/relay_url_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ct::relay_client {
namespace {

struct UrlCase {
    const char* text;
    // When set, this is the full text the entry must carry, not just a sign of acceptance.
    std::optional<std::string> normal;  // none: refused
};

TEST(RelayUrlRules, OnlyAnHttpsOriginOn443OrLoopbackHttpIsARelay) {
    const UrlCase cases[] = {
        {"https://relay.test/", "https://relay.test/"},
        // Accepted, but its normal form is not the text a job carries.
        {"https://relay.test", "https://relay.test/"},
        {"https://relay.test:443/", "https://relay.test/"},
        {"HTTPS://Relay.Test/", "https://relay.test/"},
        {"https://relay.test:8443/", std::nullopt},
        {"https://relay.test:80/", std::nullopt},
        {"http://127.0.0.1:8787/", "http://127.0.0.1:8787/"},
        {"http://127.8.9.10/", "http://127.8.9.10/"},
        {"http://[::1]:8787/", "http://[::1]:8787/"},
        {"http://[::1]:80/", "http://[::1]/"},
        {"http://localhost:8787/", std::nullopt},
        {"http://10.0.0.5/", std::nullopt},
        {"http://relay.test/", std::nullopt},
        {"http://[::ffff:127.0.0.1]/", std::nullopt},
        {"http://[::2]/", std::nullopt},
        {"https://relay.test/api/", std::nullopt},
        {"https://relay.test/api", std::nullopt},
        {"https://relay.test//", std::nullopt},
        {"https://user@relay.test/", std::nullopt},
        {"https://:pw@relay.test/", std::nullopt},
        {"https://relay.test/?", std::nullopt},
        {"https://relay.test/?a=b", std::nullopt},
        {"https://relay.test/#", std::nullopt},
        {"https://relay.test/#top", std::nullopt},
        {"wss://relay.test/", std::nullopt},
        {"ws://127.0.0.1/", std::nullopt},
        {"ftp://relay.test/", std::nullopt},
        {"file:///", std::nullopt},
        {"relay.test", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},
    };
    // A failing ASSERT leaves the whole test body, so the rows after it go unchecked; the trace
    // names the row that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto entry = relay_client_for_url(c.text);
        if (!c.normal) {
            ASSERT_FALSE(entry.ok());
            EXPECT_EQ(entry.error().code, std::optional<std::string>("invalid_relay_url"));
            // A refused row has no entry to look into, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(entry.ok());
        EXPECT_EQ((*entry)->text, *c.normal);
        EXPECT_EQ((*entry)->url.path, "/");
    }
}

TEST(RelayUrlRules, AnEntryStartsWithEmptyTablesAndTheControlTimeLimits) {
    const auto entry = relay_client_for_url("http://127.0.0.1:8787/");
    ASSERT_TRUE(entry.ok());
    const RelayClientEntry& e = **entry;
    EXPECT_TRUE(e.tokens.by_device.empty());
    EXPECT_TRUE(e.accounts.by_device.empty());
    EXPECT_TRUE(e.sockets.by_token.empty());
    EXPECT_EQ(e.http.connect, std::chrono::seconds(5));
    EXPECT_EQ(e.http.exchange, std::chrono::seconds(15));
}

}  // namespace
}  // namespace ct::relay_client
