// The helper's protocol environment: the built-in roots and the 15 s limit unless a test build
// is pointed at stubs through the seam's variables.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ct-helper/protocol_env.hpp"

namespace ct::helper {
namespace {

// Builds the helper's protocol environment several times from variables kept in a map, so a case
// is set up by changing the map and not the process environment. The map is reached through a
// function because lookup is a plain function and can capture nothing.
std::map<std::string, std::string>& variables() {
    static std::map<std::string, std::string> env;
    return env;
}

// Answers null for a name not in the map, as getenv does. The pointer belongs to the map's string
// and holds only until that entry changes.
const char* lookup(const char* name) {
    const auto it = variables().find(name);
    return it == variables().end() ? nullptr : it->second.c_str();
}

TEST(HttpTestSeam, TheHelpersClientTrustsTheBuiltInRootsUnlessATestPointsItElsewhere) {
    variables().clear();
    const auto plain = build_helper_protocol_env(lookup);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ((*plain)->client.time_limit, protocols::kProtocolRequestTimeLimit);
    // Shows the clock counts milliseconds: a time in seconds, near 1.7 billion, would be a
    // thousand times too small.
    EXPECT_GT((*plain)->clock.now_unix_millis(), 1'700'000'000'000);
#ifdef CT_TEST_HOOKS
    EXPECT_FALSE((*plain)->client.trust_anchors_pem);
    EXPECT_TRUE((*plain)->client.connect_to.empty());

    const auto pem = std::filesystem::temp_directory_path() / ("ct-helper-seam-" + std::to_string(::getpid()));
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // build below.
    std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
    variables() = {{"CORSANTH_TEST_HTTP_CA", pem.string()},
                   {"CORSANTH_TEST_HTTP_CONNECT_TO", "idp.test:443:127.0.0.1:40001"}};
    const auto seamed = build_helper_protocol_env(lookup);
    ASSERT_TRUE(seamed) << seamed.error().message;
    EXPECT_TRUE((*seamed)->client.trust_anchors_pem);
    ASSERT_EQ((*seamed)->client.connect_to.size(), 1u);
    EXPECT_EQ((*seamed)->client.connect_to[0].host, "idp.test");

    variables()["CORSANTH_TEST_HTTP_CONNECT_TO"] = "idp.test:443:10.0.0.1:40001";
    EXPECT_FALSE(build_helper_protocol_env(lookup));
    std::filesystem::remove(pem);
#endif
}

}  // namespace
}  // namespace ct::helper
