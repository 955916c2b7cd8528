#include "ct-vault/private_metadata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/write_lock.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"

namespace ct::vault {
namespace {

using namespace testing;
using base::json::Json;
using base::json::JsonBox;

const char* const kInvalidNamespace = "Invalid metadata namespace";
const char* const kChanged = "Metadata changed; reload before replacing";

Json private_metadata_read_json(std::string_view text) { return base::json::parse(text)->release(); }

class PrivateMetadata : public ::testing::Test {
  protected:
    TempDir tmp;
    Vault vault = make_unlocked_vault(tmp.path());

    std::optional<JsonBox> get(std::string_view ns) {
        auto got = get_private_metadata(vault, ns);
        EXPECT_TRUE(got.ok()) << got.error().message;
        return got.ok() ? std::move(*got) : std::nullopt;
    }
    std::string put(std::string_view ns, const Json& value, const std::optional<JsonBox>& expected) {
        auto done = put_private_metadata(vault, ns, value, expected);
        return done.ok() ? "ok" : done.error().message;
    }
    std::string stored_text(std::string_view ns) {
        auto got = get(ns);
        return got ? base::json::to_std(base::json::write_compact(**got)) : "(not set)";
    }
};

TEST_F(PrivateMetadata, NamespacesOfOneTo100BytesOthersRefusedBeforeTheLock) {
    const std::string hundred(100, 'n');
    EXPECT_EQ(put(hundred, private_metadata_read_json(R"({"k":[1,2.5,"x"]})"), std::nullopt), "ok");
    EXPECT_EQ(stored_text(hundred), R"({"k":[1,2.5,"x"]})");

    // With the write lock held by someone else, a bad namespace still answers at once with
    // its own text rather than waiting and reporting a busy vault.
    auto held = acquire_vault_lock(vault);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(put(std::string(101, 'n'), Json(1), std::nullopt), kInvalidNamespace);
    EXPECT_EQ(put("", Json(1), std::nullopt), kInvalidNamespace);
    EXPECT_EQ(put("\xFF", Json(1), std::nullopt), kInvalidNamespace);  // not text
    held->release();

    // Any characters are allowed; reading a namespace never written answers nothing.
    EXPECT_EQ(put("with space/\xE2\x82\xAC", Json(nullptr), std::nullopt), "ok");
    EXPECT_FALSE(get("never_written").has_value());
    EXPECT_FALSE(get(std::string(101, 'n')).has_value());
}

TEST_F(PrivateMetadata, CompareAndSwapTreatsNullAsAValueAndIntegersApartFromFloats) {
    ASSERT_EQ(put(kProxyCaNamespace, Json(nullptr), std::nullopt), "ok");
    // Null is stored: writing as if nothing were there fails and changes nothing.
    EXPECT_EQ(put(kProxyCaNamespace, Json("new"), std::nullopt), kChanged);
    EXPECT_EQ(stored_text(kProxyCaNamespace), "null");
    EXPECT_EQ(put(kProxyCaNamespace, Json(1), JsonBox(Json(nullptr))), "ok");

    // The stored 1 came back from the file unsigned; one built in code (signed) matches it,
    // the float 1.0 does not.
    EXPECT_EQ(put(kProxyCaNamespace, Json("x"), JsonBox(Json(1.0))), kChanged);
    EXPECT_EQ(put(kProxyCaNamespace, Json("x"), std::nullopt), kChanged);
    EXPECT_EQ(stored_text(kProxyCaNamespace), "1");
    EXPECT_EQ(put(kProxyCaNamespace, private_metadata_read_json(R"({"b":[1.0],"a":null})"), JsonBox(Json(std::int64_t{1}))), "ok");

    // Objects compare member by member whatever the order; arrays element by element.
    EXPECT_EQ(put(kProxyCaNamespace, Json(2), JsonBox(private_metadata_read_json(R"({"a":null,"b":[1]})"))), kChanged);
    EXPECT_EQ(put(kProxyCaNamespace, Json(2), JsonBox(private_metadata_read_json(R"({"a":null,"b":[1.0],"c":0})"))), kChanged);
    EXPECT_EQ(put(kProxyCaNamespace, Json(2), JsonBox(private_metadata_read_json(R"({"a":null,"b":[1.0]})"))), "ok");

    // Other namespaces are untouched by all of this; an expected value for an unset one fails.
    EXPECT_EQ(put(kRemoteIdentityNamespace, Json(1), JsonBox(Json(nullptr))), kChanged);
    EXPECT_FALSE(get(kRemoteIdentityNamespace).has_value());
}

TEST_F(PrivateMetadata, OfTwoWritersWithTheSameExpectedValueOnlyOneReplacesIt) {
    ASSERT_EQ(put(kRemoteDirectoryNamespace, Json("v0"), std::nullopt), "ok");
    const std::optional<JsonBox> seen = get(kRemoteDirectoryNamespace);
    const auto codes = run_children_together(2, [&](int child) {
        const Vault own = open_vault(tmp.path());
        auto done = put_private_metadata(own, kRemoteDirectoryNamespace, Json(std::string("v").append(std::to_string(child + 1))), seen);
        if (done.ok())
            return 0;
        return done.error().message == kChanged ? 1 : 2;
    });
    std::vector<int> sorted = codes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1}));
    const std::string winner = codes[0] == 0 ? "\"v1\"" : "\"v2\"";
    EXPECT_EQ(stored_text(kRemoteDirectoryNamespace), winner);
}

TEST_F(PrivateMetadata, FailuresLeaveTheStoreAsItWas) {
    ASSERT_EQ(put("ns", Json("kept"), std::nullopt), "ok");
    // A value the file could only hold altered is refused, not stored as something else.
    EXPECT_EQ(put("ns", Json(std::numeric_limits<double>::quiet_NaN()), JsonBox(Json("kept"))),
              "Metadata value cannot be stored unchanged");
    Json bad_text = Json::array({Json(base::json::String("\xC3"))});
    EXPECT_EQ(put("ns", bad_text, JsonBox(Json("kept"))), "Metadata value cannot be stored unchanged");

    // A locked handle can neither read nor write.
    const Vault locked = build_data_dir_paths(tmp.path());
    EXPECT_FALSE(get_private_metadata(locked, "ns").ok());
    EXPECT_FALSE(put_private_metadata(locked, "ns", Json(2), JsonBox(Json("kept"))).ok());
    EXPECT_EQ(stored_text("ns"), "\"kept\"");
}

TEST_F(PrivateMetadata, ChineseTexts) {
    i18n::set_language("zh");
    const std::string bad_ns = put("", Json(1), std::nullopt);
    ASSERT_EQ(put("ns", Json(1), std::nullopt), "ok");
    const std::string changed = put("ns", Json(1), std::nullopt);
    i18n::set_language("en");
    EXPECT_EQ(bad_ns, "元数据命名空间无效");
    EXPECT_EQ(changed, "元数据已更改，请重新读取");
}

}  // namespace
}  // namespace ct::vault
