// The refusal audit's rate: a few records a second as they come, the rest of the second as one
// summary, written when the next second's first refusal comes or the second's timer fires.
#include "ct-platform/refusal_audit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace ct::platform {
namespace {

using base::json::Json;
using RefusalAuditClock = std::chrono::steady_clock;

Json refusal(int n) {
    Json record = Json::object();
    record["ok"] = false;
    record["status"] = 401;
    record["target"] = "GET host/" + std::to_string(n);
    return record;
}

std::string refusal_audit_line(const Json& record) {
    std::string out(base::json::text_member(record, "target").value_or("?"));
    if (record.contains("count"))
        out += " count " + std::to_string(record["count"].get<int>()) + " last " +
               std::string(base::json::text_member(record, "last_target").value_or("?"));
    return out;
}

TEST(RefusalAudit, BeyondTheRateASecondIsOneSummaryNamingTheFirstAndLastTarget) {
    boost::asio::io_context io;
    RefusalAuditClock::time_point now{};
    auto audit = RefusalAudit::create("target", 3, [&] { return now; });
    std::vector<std::string> written;
    const RefusalAudit::Write write = [&](Json record) { written.push_back(refusal_audit_line(record)); };

    for (int i = 1; i <= 7; ++i)
        audit->refused(io.get_executor(), refusal(i), write);
    EXPECT_EQ(written, (std::vector<std::string>{"GET host/1", "GET host/2", "GET host/3"}));

    // The next second's first refusal writes the summary of the one before, then itself.
    now += std::chrono::milliseconds(1000);
    audit->refused(io.get_executor(), refusal(8), write);
    EXPECT_EQ(written, (std::vector<std::string>{"GET host/1", "GET host/2", "GET host/3",
                                                 "GET host/4 count 4 last GET host/7", "GET host/8"}));
    // The timer of the summarised second finds nothing left to write.
    io.run();
    EXPECT_EQ(written.size(), 5u);

    // A second that ends with no refusal after it: its timer writes the summary.
    now += std::chrono::milliseconds(2500);
    written.clear();
    for (int i = 10; i <= 14; ++i)
        audit->refused(io.get_executor(), refusal(i), write);
    EXPECT_EQ(written.size(), 3u);
    io.restart();
    io.run();
    EXPECT_EQ(written, (std::vector<std::string>{"GET host/10", "GET host/11", "GET host/12",
                                                 "GET host/13 count 2 last GET host/14"}));
}

TEST(RefusalAudit, ASummaryKeepsTheFieldsOfItsFirstRecord) {
    boost::asio::io_context io;
    RefusalAuditClock::time_point now{};
    auto audit = RefusalAudit::create("reason", 1, [&] { return now; });
    std::vector<Json> written;
    const RefusalAudit::Write write = [&](Json record) { written.push_back(std::move(record)); };
    for (const char* reason : {"untrusted_caller", "untrusted_caller", "bad_frame", "forbidden"}) {
        Json record = Json::object();
        record["ok"] = false;
        record["op"] = "ipc_rejected";
        record["reason"] = reason;
        audit->refused(io.get_executor(), std::move(record), write);
    }
    io.run();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(base::json::to_std(base::json::write_compact(written[1])),
              R"({"count":3,"last_reason":"forbidden","ok":false,"op":"ipc_rejected","reason":"untrusted_caller"})");
}

}  // namespace
}  // namespace ct::platform
