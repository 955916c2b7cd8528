// Which paired devices an audience reaches, over the devices and settings of a real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-remote/grants/recipients.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

class Recipients : public EngineTest {
  protected:
    Recipients() {
        pair("dev-b", {.execute = true});
        pair("dev-a", {.execute = true});
        pair("dev-viewer", {.execute = false});
        pair("dev-revoked", {.execute = true});
        pair("dev-pending", {.execute = true});
        exec("UPDATE devices SET revoked_at=5 WHERE id='dev-revoked'");
        exec("UPDATE devices SET trust='pending' WHERE id='dev-pending'");
    }
    std::string resolve(std::string_view audience) {
        const auto got = resolve_recipients(*runtime, audience);
        if (!got)
            return code_of(got);
        std::string ids;
        for (const auto& device : *got)
            ids += (ids.empty() ? "" : ",") + device.device_id;
        return ids;
    }
    void exclude(const std::string& id, const char* value) {
        exec("INSERT INTO settings (key, value_json, set_by, set_at) VALUES (?1, ?2, 'pairing', 1) "
             "ON CONFLICT(key) DO UPDATE SET value_json=?2",
             {SqlValue("global_excluded:" + id), SqlValue(std::string(value))});
    }
};

TEST_F(Recipients, AudienceTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, const char*>> excluded;
        const char* audience;
        const char* result;
    };
    const Case cases[] = {
        {"every executing trusted device, by id", {}, "*", "dev-a,dev-b"},
        {"one of them excluded", {{"dev-a", "true"}}, "*", "dev-b"},
        {"excluded false", {{"dev-a", "false"}}, "*", "dev-a,dev-b"},
        {"all excluded", {{"dev-a", "true"}, {"dev-b", "true"}}, "*", "wrong_recipient"},
        {"an excluded device named directly", {{"dev-a", "true"}}, "dev-a", "dev-a"},
        {"a device without execute", {}, "dev-viewer", "wrong_recipient"},
        {"a revoked device", {}, "dev-revoked", "wrong_recipient"},
        {"a device not trusted", {}, "dev-pending", "wrong_recipient"},
        {"an unknown device", {}, "dev-none", "wrong_recipient"},
        {"two stars", {}, "**", "wrong_recipient"},
        {"a star after a space", {}, " *", "wrong_recipient"},
        {"an id in another case", {}, "DEV-A", "wrong_recipient"},
        {"a setting that is no boolean", {{"dev-b", "1"}}, "*", "invalid_json"},
        {"no boolean, named directly", {{"dev-b", "\"yes\""}}, "dev-b", "dev-b"},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM settings WHERE key LIKE 'global_excluded:%'");
        for (const auto& [id, value] : c.excluded)
            exclude(id, value);
        EXPECT_EQ(resolve(c.audience), c.result) << c.name;
    }
}

TEST_F(Recipients, FilterKeepsTheGivenOrder) {
    ct::test::PairingTestDevice z("dev-z", {.execute = true});
    ct::test::PairingTestDevice y("dev-y", {.execute = true});
    ct::test::PairingTestDevice x("dev-x", {.execute = false});
    const std::vector<ct::records::DeviceRecord> devices{z.record(), x.record(), y.record()};
    const auto all = filter_recipient_devices(devices, "*");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].device_id, "dev-z");
    EXPECT_EQ(all[1].device_id, "dev-y");
    EXPECT_EQ(filter_recipient_devices(devices, "dev-y").size(), 1u);
    EXPECT_TRUE(filter_recipient_devices(devices, "dev-x").empty());
    EXPECT_TRUE(filter_recipient_devices({}, "*").empty());
}

}  // namespace
}  // namespace ct::remote::store::testing
