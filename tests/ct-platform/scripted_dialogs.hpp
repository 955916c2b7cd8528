// A staged root whose test dialog script answers the dialog layer, with the transcript
// folder in place; the dialogs run in a forked child, since each process reads the script
// once.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

class ScriptedDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        root_.emplace();
        ASSERT_EQ(::mkdir((root_->path() / "test-dialogs").c_str(), 0700), 0);
        root_->use_as_corsanth_root();
    }

    void script(const std::string& lines) const {
        root_->write_file(root_->path() / "opt/corsanth/test-dialog-script", lines, 0644);
    }

    // Runs `fn` in a child and gives what it wrote.
    std::string in_child(const std::function<std::string()>& fn) const {
        const auto child = run_in_child([&](int out) {
            write_all(out, fn());
            return 0;
        });
        EXPECT_EQ(child.exit_code, 0);
        return child.output;
    }

    std::string transcript() const {
        std::ifstream in(root_->path() / "test-dialogs/transcript");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::optional<StagedRoot> root_;
};

}  // namespace ct::test
