#include "ct-platform/os/process_setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ct::platform::os {
namespace {

TEST(CheckStagedRoot, RefusesEveryNameOfTheRealRoot) {
    const char* saved = std::getenv("CORSANTH_ROOT");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    char staged[] = "/tmp/ct-guard.XXXXXX";
    ASSERT_NE(::mkdtemp(staged), nullptr);
    const std::string link = std::string(staged) + "/to-root";
    ASSERT_EQ(::symlink("/", link.c_str()), 0);

    struct Case {
        std::optional<std::string> root;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, false}, {"", false},   {"/", false},      {"//", false},
        {"/.", false},         {link, false}, {staged, true},
    };
    for (const Case& c : cases) {
        if (c.root)
            ::setenv("CORSANTH_ROOT", c.root->c_str(), 1);
        else
            ::unsetenv("CORSANTH_ROOT");
        const auto result = check_staged_root();
        EXPECT_EQ(result.ok(), c.allowed) << (c.root ? *c.root : "(unset)");
        if (!result.ok()) {
            EXPECT_EQ(result.error().message, "test build: refusing to run on a real install");
        }
    }
    std::filesystem::remove_all(staged);
    if (restore)
        ::setenv("CORSANTH_ROOT", restore->c_str(), 1);
    else
        ::unsetenv("CORSANTH_ROOT");
}

}  // namespace
}  // namespace ct::platform::os
