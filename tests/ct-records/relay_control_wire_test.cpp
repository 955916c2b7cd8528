// Relay jobs as the helper writes them for the relay client: the compact text it measures
// and the value it answers a poll with, for each of the eleven commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-base/json_strict.hpp"
#include "ct-records/relay_job.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::error_of;
using test::kDeviceText;
using test::kEnvelopeText;
using test::text_of;

using WrittenCommand = test::OpParams;  // params empty: none

// Adds the one command that the shared fixture leaves out. It goes in before the last entry, which
// puts "pending" at index 9, just ahead of "delete_device"; the list must not be empty for `end()
// - 1` to be valid.
std::vector<WrittenCommand> every_command() {
    auto out = test::relay_params_of_every_op();
    out.insert(out.end() - 1, WrittenCommand{"pending", ""});
    return out;
}

// Builds the expected text with op first. Empty params leave the key out altogether rather than
// writing null, so "pending" becomes `{"op":"pending"}`.
std::string command_text(const WrittenCommand& c) {
    std::string out = R"({"op":")" + std::string(c.op) + "\"";
    if (!c.params.empty())
        out += R"(,"params":)" + c.params;
    return out + "}";
}

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failed read the
// caller gets a default command, and the test goes on with the failure already recorded.
RelayControlCommand read_command(const WrittenCommand& c) {
    auto read = from_json<RelayControlCommand>(command_text(c));
    EXPECT_TRUE(read.ok()) << c.op << ": " << error_of(read);
    return read.ok() ? *read : RelayControlCommand{};
}

TEST(RelayControlWire, EveryCommandIsWrittenOpThenParamsAndReadsBackTheSame) {
    for (const auto& c : every_command()) {
        SCOPED_TRACE(c.op);
        const RelayControlCommand command = read_command(c);
        EXPECT_EQ(text_of(to_json(command)), command_text(c));
        // The text and the value come from separate functions, so both are held against the same
        // expected command. The value is then read back to show that nothing was lost.
        EXPECT_EQ(to_value(command), test::tree(command_text(c)));
        const auto again = from_value<RelayControlCommand>(to_value(command));
        ASSERT_TRUE(again.ok()) << error_of(again);
        EXPECT_EQ(*again, command);
    }
}

TEST(RelayControlWire, AJobWithoutADeviceWritesNullAndItsValueIsItsText) {
    for (const auto& c : every_command()) {
        SCOPED_TRACE(c.op);
        // The job starts without a device so that the text shows `"device_id":null`. This differs
        // from the params of a command, where a missing value drops the key.
        RelayControlJob job{"AAAAAAAAAAAAAAAAAAAAAA", "https://relay.example", std::nullopt, read_command(c)};
        const std::string text = text_of(to_json(job));
        EXPECT_EQ(text, R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","relay_url":"https://relay.example","device_id":null,)"
                        R"("command":)" +
                            command_text(c) + "}");
        EXPECT_EQ(to_value(job), test::tree(text));
        EXPECT_TRUE(to_value(job).contains("device_id"));
        // The same job is then given a device, which checks that the null is replaced by a string
        // and that the job survives a full round trip.
        job.device_id = "dev-7";
        const std::string with_device = text_of(to_json(job));
        EXPECT_NE(with_device.find(R"("device_id":"dev-7")"), std::string::npos);
        EXPECT_EQ(to_value(job), test::tree(with_device));
        const auto again = from_json<RelayControlJob>(with_device);
        ASSERT_TRUE(again.ok()) << error_of(again);
        EXPECT_EQ(*again, job);
    }
}

TEST(RelayControlWire, PendingCarriesNoParamsAndAnAbsentIdentitySignatureIsLeftOut) {
    // Picks the alternative by position, so this line depends on the order of the Params variant:
    // index 9 has to stay the "pending" one, or another op is written.
    const RelayControlCommand pending{RelayControlCommand::Params(std::in_place_index<9>)};
    EXPECT_EQ(text_of(to_json(pending)), R"({"op":"pending"})");
    EXPECT_FALSE(to_value(pending).contains("params"));
    // kDeviceText has no dk_sig, and the writer must not add one as null. Its ak_q and ak_s are
    // null in the fixture and do stay in the text.
    const std::string text = text_of(to_json(read_command({"authenticate", kDeviceText})));
    EXPECT_EQ(text.find("dk_sig"), std::string::npos);
}

}  // namespace
}  // namespace ct::records
