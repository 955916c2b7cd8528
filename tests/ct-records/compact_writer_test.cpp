// The record writer's value trees: the JSON library's compact bytes for every value it can
// write faithfully, long texts included; text that is not UTF-8 in its lossy form, marked.
#include "ct-records/compact_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/utf.hpp"

namespace ct::records {
namespace {

using ct::base::json::Json;
using ct::base::json::text;

std::string written(const Json& value, bool* unfit = nullptr) {
    CompactWriter writer;
    writer.value(value);
    if (unfit != nullptr)
        *unfit = writer.canonical_unfit();
    return ct::base::json::to_std(writer.take());
}

// A text of `size` bytes in which every kind of byte the writer escapes recurs.
std::string mixed_text(std::size_t size) {
    const std::string sample = std::string("plain \"quoted\" back\\slash\ttab\nline\r\b\f") + '\0' + "\x01\x1F\x7F" +
                              "/ caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 ";
    std::string out;
    while (out.size() < size)
        out += sample;
    return out;
}

TEST(CompactWriter, ValueTreesAreTheLibrarysCompactBytes) {
    Json object = Json::object();
    object["b"] = Json::array({1, -2, 18446744073709551615ull, std::numeric_limits<std::int64_t>::min()});
    object["a"] = Json::object();
    object["c"] = Json::array();
    object[text("k\"\\\n\xC3\xA9")] = nullptr;
    object["d"] = Json::array({true, false, 1.5, -0.0, 0.1, 1e300, 5e-324});
    Json nested = Json::array();
    nested.push_back(object);
    nested.push_back(text(mixed_text(10000)));
    const std::vector<Json> values = {
        Json(nullptr), Json(true), Json(0), Json(-1), Json(2.5), Json(text("")), Json(text(mixed_text(100))),
        Json(text(mixed_text(5000))), Json(text(mixed_text(300000))), object, nested,
    };
    for (const Json& value : values) {
        bool unfit = true;
        EXPECT_EQ(written(value, &unfit), ct::base::json::to_std(ct::base::json::write_compact(value)));
        EXPECT_FALSE(unfit);
    }
}

TEST(CompactWriter, TextThatIsNotUtf8IsWrittenLossilyAndMarked) {
    for (const std::string& bad : {std::string("a\xC0\xAF\"b"), mixed_text(6000) + "\xED\xA0\x80" + mixed_text(100),
                                   std::string("\xFF")}) {
        bool unfit = false;
        const std::string lossy = ct::base::utf8_lossy(bad);
        EXPECT_EQ(written(Json(text(bad)), &unfit), written(Json(text(lossy))));
        EXPECT_TRUE(unfit);
    }
    bool unfit = false;
    EXPECT_EQ(written(Json(std::nan("")), &unfit), "null");
    EXPECT_TRUE(unfit);
}

}  // namespace
}  // namespace ct::records
