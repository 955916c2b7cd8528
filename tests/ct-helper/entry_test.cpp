/*
 * Runs mode_from_arguments over a table of command lines and expects the first argument to decide
 * the mode by exact, case-sensitive match, with usage for everything else.
 */
#include "ct-helper/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ct::helper {
namespace {

TEST(ModeFromArguments, LooksOnlyAtTheExactFirstArgument) {
    struct Case {
        std::vector<const char*> args;
        Mode expected;
    };
    const Case cases[] = {
        {{}, Mode::usage},
        {{"--service"}, Mode::service},
        {{"--service", "--console", "x"}, Mode::service},
        {{"--console"}, Mode::console},
        {{"--console", "anything"}, Mode::console},
        {{"--Service"}, Mode::usage},
        {{"--CONSOLE"}, Mode::usage},
        {{"-x", "--service"}, Mode::usage},
        {{"--service "}, Mode::usage},
        {{""}, Mode::usage},
    };
    for (const Case& c : cases) {
        // The program name takes index 0, as in main, so the empty case passes a count of 1 and no
        // first argument.
        std::vector<const char*> argv{"ct-helper"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Quotes make an empty argument or a trailing space visible in a failure message.
        std::string shown;
        for (const char* a : c.args)
            shown += std::string("'") + a + "' ";
        EXPECT_EQ(mode_from_arguments(static_cast<int>(argv.size()), argv.data()), c.expected)
            << shown;
    }
}

}  // namespace
}  // namespace ct::helper
