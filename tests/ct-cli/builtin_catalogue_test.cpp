// The catalogue the helper carries is the file the installer ships to the templates folder:
// the secret scan must read it whole.
#include <gtest/gtest.h>

#include "ct-cli/scan_catalogue.hpp"
#include "support/openssl_cli.hpp"

namespace {

TEST(BuiltinScanCatalogue, ScanReadsEveryBuiltInTemplate) {
    const auto templates = ct::cli::parse_scan_catalogue(ct::test::source_file("src/ct-protocols/data/catalog.json"));
    ASSERT_TRUE(templates.has_value());
    ASSERT_EQ(templates->size(), 50u);
    EXPECT_EQ(templates->front().id, "openai");
    EXPECT_EQ(templates->back().id, "deepl");
    const auto* anthropic = ct::cli::find_scan_template(*templates, "Anthropic");
    ASSERT_NE(anthropic, nullptr);
    EXPECT_TRUE(ct::cli::qualifies_for_proxy_import(*anthropic));
    EXPECT_EQ(ct::cli::secret_field_name(*anthropic), "apiKey");
    EXPECT_EQ(anthropic->hosts, std::vector<std::string>{"api.anthropic.com"});
    const auto* jira = ct::cli::find_scan_template(*templates, "jira");
    ASSERT_NE(jira, nullptr);
    EXPECT_FALSE(ct::cli::qualifies_for_proxy_import(*jira));
}

}  // namespace
