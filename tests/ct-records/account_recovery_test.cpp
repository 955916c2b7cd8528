// Account recovery records: the intent's two forms and the written result.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/account_recovery.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::tree;

// A recovery code as the relay draws it: 32 bytes in base64url, 43 characters.
const std::string kCode = "Rk9PQkFSLWFjY291bnQtcmVjb3ZlcnktY29kZS0wMQ";

TEST(AccountRecovery, IntentTable) {
    struct Case {
        const char* name;
        std::string input;
        bool software = false;
        std::string error;  // empty: reads with `software`
    };
    const Case cases[] = {
        {"object without software", R"({"account_id":"a","recovery_code":"c","relay_url":"https://r"})", false, ""},
        {"object with software", R"({"software":true,"relay_url":"https://r","recovery_code":"c","account_id":"a"})",
         true, ""},
        {"software null", R"({"account_id":"a","recovery_code":"c","relay_url":"https://r","software":null})", false,
         "invalid type: null, expected a boolean"},
        {"fifth member", R"({"account_id":"a","recovery_code":"c","relay_url":"https://r","software":false,"label":"x"})",
         false,
         "unknown field `label`, expected one of `account_id`, `recovery_code`, `relay_url`, `software`"},
        {"no relay_url", R"({"account_id":"a","recovery_code":"c"})", false, "missing field `relay_url`"},
        {"three elements", R"(["a","c","https://r"])", false, ""},
        {"four elements", R"(["a","c","https://r",true])", true, ""},
        {"two elements", R"(["a","c"])", false, "invalid length 2, expected struct AccountRecoverIntent with 4 elements"},
        {"no elements", R"([])", false, "invalid length 0, expected struct AccountRecoverIntent with 4 elements"},
        {"five elements", R"(["a","c","https://r",false,1])", false, "invalid length 5, expected fewer elements in array"},
        {"software text", R"(["a","c","https://r","true"])", false,
         "invalid type: string (value not shown), expected a boolean"},
        {"account number", R"({"account_id":5,"recovery_code":"c","relay_url":"https://r"})", false,
         "invalid type: integer `5`, expected a string"},
        {"account number in array", R"([5,"c","https://r"])", false, "invalid type: integer `5`, expected a string"},
        {"text", R"("a")", false, "invalid type: string (value not shown), expected struct AccountRecoverIntent"},
    };
    for (const auto& c : cases) {
        const auto intent = from_json<AccountRecoverIntent>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(intent.ok()) << c.name << ": " << intent.error().message;
            EXPECT_EQ(intent->account_id, "a") << c.name;
            EXPECT_EQ(intent->recovery_code.view(), "c") << c.name;
            EXPECT_EQ(intent->relay_url, "https://r") << c.name;
            // Rows without the flag leave the expected value at false, so this also checks the
            // default for a missing member or a missing fourth element.
            EXPECT_EQ(intent->software, c.software) << c.name;
        } else {
            ASSERT_FALSE(intent.ok()) << c.name;
            EXPECT_EQ(intent.error().message, c.error) << c.name;
        }
    }
}

// A value of the input is never shown, wherever it stands. (Member names and variant texts
// follow the short-name rule of every reader and are not values.)
TEST(AccountRecovery, ReadingErrorsNeverShowTheCode) {
    // The code stands in a different place in each input: as the software flag in both forms, in a
    // member read before an unknown one, beside a member of the wrong type, as the whole text, and
    // as the only element of a short array. Every input must fail to read, since the loop looks at
    // the error message.
    const std::string inputs[] = {
        R"(["a","c","https://r",")" + kCode + R"("])",
        R"({"account_id":"a","recovery_code":"c","relay_url":"https://r","software":")" + kCode + R"("})",
        R"({"account_id":")" + kCode + R"(","recovery_code":"c","relay_url":"https://r","x":1})",
        R"({"account_id":["a"],"recovery_code":")" + kCode + R"("})",
        R"(")" + kCode + R"(")",
        R"([")" + kCode + R"("])",
    };
    for (const auto& input : inputs) {
        const auto intent = from_json<AccountRecoverIntent>(input);
        ASSERT_FALSE(intent.ok()) << input;
        EXPECT_EQ(intent.error().message.find(kCode), std::string::npos) << intent.error().message;
    }
    // The message still names the type found and the type expected; only the text itself is held
    // back.
    EXPECT_EQ(from_json<AccountRecoverIntent>(inputs[0]).error().message,
              "invalid type: string (value not shown), expected a boolean");
    // An integer is shown by its value, unlike a string. The array form of the result nests its
    // fields in an inner array, and the `1` stands in the fourth place, where a string is
    // expected.
    const auto as_result = from_json<RelayControlResult>(R"(["recovered",[true,"a","d",1]])");
    EXPECT_EQ(as_result.error().message, "invalid type: integer `1`, expected a string");
}

// The written result must carry the code in clear, even though the record holds it as a
// SecretString. Hiding applies to error messages, not to this output.
TEST(AccountRecovery, WrittenResult) {
    const AccountRecoverResult result{RelayBinding{"https://r", "d1", "acc"}, ct::base::SecretString(kCode)};
    const Json value = to_value(result);
    EXPECT_EQ(value, tree(R"({"binding":{"relay_url":"https://r","device_id":"d1","account_id":"acc"},"recovery_code":")" +
                          kCode + R"("})"));
    // The member counts are stated outright, so a member added to the result or to its binding has
    // to be changed here too.
    ASSERT_EQ(value.size(), 2u);
    EXPECT_EQ(value.at("binding").size(), 3u);
}

}  // namespace
}  // namespace ct::records
