/*
 * Feeds read_helper_response a table of single lines and compares each outcome with a short text.
 * A row whose expected text is empty must be refused. For the others, id, kind and payload are
 * joined into one string, so a single comparison covers all three.
 */
#include "ct-platform/helper_response.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ct::platform {
namespace {

TEST(HelperResponse, Shapes) {
    struct Case {
        const char* line;
        const char* read;  // "ok <id> <result>", "error <id> <text>", or "" for neither
    } cases[] = {
        {"{\"id\":3,\"ok\":true,\"result\":null}\n", "ok 3 null"},
        {"{\"result\":{\"a\":1},\"ok\":true,\"id\":0,\"extra\":1} \r\n", "ok 0 {\"a\":1}"},
        {"{\"id\":0,\"ok\":false,\"error\":\"refused\",\"unknown\":[1]}", "error 0 refused"},
        {"{\"id\":0,\"ok\":false,\"error\":\"\"}", "error 0 "},
        {"[7,true,\"array form\"]", "ok 7 \"array form\""},
        {"{\"id\":0,\"ok\":\"true\",\"result\":1}", ""},    // ok must be the literal
        {"{\"id\":0,\"ok\":true}", ""},                     // result required
        {"{\"id\":0,\"ok\":false,\"error\":5}", ""},         // error must be a text
        {"{\"id\":-1,\"ok\":true,\"result\":1}", ""},        // id unsigned
        {"{\"id\":1.0,\"ok\":true,\"result\":1}", ""},       // id an integer
        {"{\"ok\":true,\"result\":1}", ""},                  // id required
        {"{\"id\":0,\"id\":0,\"ok\":true,\"result\":1}", ""},  // a member twice
        {"{\"id\":0,\"ok\":true,\"result\":1} x", ""},       // text after the value
        {"null", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto response = read_helper_response(c.line);
        if (std::string(c.read).empty()) {
            EXPECT_FALSE(response);
            continue;
        }
        // An assert, since the code below dereferences the response; a failure here also leaves
        // the rows after it unrun.
        ASSERT_TRUE(response) << response.error().message;
        // The result is shown as compact JSON and the error as plain text, so the array row ends
        // in "array form" with its quotes while the third row ends in a bare refused. An empty
        // error still leaves the blank after the id.
        std::string shown;
        if (const auto* ok = std::get_if<ct::ipc::Response::Success>(&response->form))
            shown = "ok " + std::to_string(response->id) + " " +
                    ct::base::json::to_std(ct::base::json::write_compact(*ok->result));
        else
            shown = "error " + std::to_string(response->id) + " " +
                    std::get<ct::ipc::Response::Failure>(response->form).error;
        EXPECT_EQ(shown, c.read);
    }
}

}  // namespace
}  // namespace ct::platform
