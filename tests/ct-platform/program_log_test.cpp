// The log lines a dialog failure leaves, and the forwarding of a child's standard error into
// this program's log (how the agent's lines reach the helper's journal).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ct-platform/os/program_log.hpp"
#include "support/process.hpp"

namespace ct::platform::os {
namespace {

TEST(ProgramLog, TheFirstLineIsTheFirstNonEmptyOneSanitisedAndBounded) {
    struct Case {
        std::string text;
        std::string line;
    } cases[] = {
        {"", ""},
        {"\n \t\r\n", ""},
        {"\nUnable to parse command line\nsecond\n", "Unable to parse command line"},
        {"no line feed", "no line feed"},
        {"paint \x1b[2J here\n", "paint \\u001b[2J here"},
        {std::string(400, 'x') + "\n", std::string(300, 'x') + "…"},
        {std::string(299, 'x') + "中文\n", std::string(299, 'x') + "…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_log_line(c.text), c.line);
    }
}

TEST(ProgramLog, AChildsWarningsAndErrorsGoIntoThisLogBehindItsNameAndTheRestIsDropped) {
    const auto child = ct::test::run_in_child([](int out) {
        ::dup2(out, 2);
        int fds[2];
        if (::pipe(fds) != 0)
            return 1;
        ct::base::UniqueFd read_end(fds[0]);
        ct::base::UniqueFd write_end(fds[1]);
        std::thread forwarding = forward_child_log(std::move(read_end), "ct-agent[7]: ");
        const std::string lines = "<4>corsanth: the owner dialog could not be shown: yad exited with status 255\n"
                                  "plain chatter\n"
                                  "<6>an information line\n"
                                  "<3>an error \x1b]0;title\x07 line\n"
                                  "<4>unfinished";
        (void)!::write(write_end.get(), lines.data(), lines.size());
        write_end.reset();
        forwarding.join();  // it ends at the end of its input
        return 0;
    });
    EXPECT_NE(child.output.find("<4>ct-agent[7]: corsanth: the owner dialog could not be shown: yad exited with "
                                "status 255\n"),
              std::string::npos)
        << child.output;
    EXPECT_NE(child.output.find("<3>ct-agent[7]: an error \\u001b]0;title\\u0007 line\n"), std::string::npos)
        << child.output;
    EXPECT_NE(child.output.find("<4>ct-agent[7]: unfinished\n"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("chatter"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("information"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace ct::platform::os
