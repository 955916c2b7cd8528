/*
 * Checks which texts is_approval_id accepts: 26 characters, digits and upper-case letters without
 * I, L, O and U, the first no higher than 7. Fixed rows and generated ones share one table and one
 * loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-records/approval_id.hpp"

namespace ct::records {
namespace {

TEST(ApprovalId, FormTable) {
    const std::string good = "01J9ZQ4V7KX3M2N8P5R6S0T1W4";
    struct Case {
        std::string text;
        bool ok;
    };
    std::vector<Case> cases = {
        {good, true},
        {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
        {"00000000000000000000000000", true},
        {"71ARZ3NDEKTSV4RRFFQ69G5FAV", true},
        {"81ARZ3NDEKTSV4RRFFQ69G5FAV", false},  // a 48-bit time never starts above "7"
        {"01ARZ3NDEKTSV4RRFFQ69G5FA-", false},
        {"01j9zq4v7kx3m2n8p5r6s0t1w4", false},
        {good.substr(0, 25), false},
        {good + "0", false},
        {std::string("8").append(good, 1), false},
        {"", false},
        {good.substr(0, 25) + " ", false},
    };
    // Adds twelve rows, four letters at three places. Index 0 is left out because the limit on the
    // first character would refuse these letters there anyway.
    for (const char bad : {'I', 'L', 'O', 'U'})
        for (const std::size_t at : {std::size_t{1}, std::size_t{13}, std::size_t{25}}) {
            std::string text = good;
            text[at] = bad;
            cases.push_back({text, false});
        }
    for (const auto& c : cases)
        EXPECT_EQ(is_approval_id(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace ct::records
