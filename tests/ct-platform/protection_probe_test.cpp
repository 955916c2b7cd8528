#include "ct-platform/protection_probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "scripted_server.hpp"
#include "support/json_text.hpp"

namespace ct::platform {
namespace {

using ct::base::json::Json;
using ct::test::compact;
using ct::test::parsed;
using ct::test::ScriptedServer;

// The helper's report for a vault protected by the agent's software key.
Json sample_report() {
    return parsed(R"({
      "provider": "windows_hello", "tpm_backed": false, "recovery_configured": true, "device_binding": true,
      "migration_backup_present": false, "legacy_key_present": false, "hardware_required": false,
      "key_protection": {"scheme": "windows_hello_software", "hardware": "software", "evidence": "hello_metadata",
                         "authentication": "windows_hello",
                         "summary": "Corsanth Hello software key protection; no confirmed TPM hardware isolation. PCP DK: pcp_ecdh=unknown, pcp_ecdsa=unknown."},
      "tpm": {"availability": "detected", "version": "2.0", "implementation": "unknown", "evidence": "linux_sysfs"},
      "remote_identity": {"pcp_ecdh": null, "pcp_ecdsa": null, "ready": false, "evidence": "pcp_machine_key_inventory"},
      "future_member": [1, 2]
    })");
}

std::string success_line(const Json& report, const std::string& id = "0", const std::string& protocol = "4") {
    return "{\"id\":" + id + ",\"ok\":true,\"result\":{\"protocol\":" + protocol + ",\"vault_protection\":" +
           compact(report) + "}}\n";
}

ct::base::Result<ct::base::json::JsonBox> probe(ScriptedServer& server) {
    return run_protection_probe(kProbeDeadline, server.connector());
}

class ProtectionProbe : public ::testing::Test {
  protected:
    void SetUp() override { ct::i18n::set_language("en"); }
};

TEST_F(ProtectionProbe, SendsTheProbeAndGivesTheReportUnchanged) {
    ScriptedServer server(success_line(sample_report()));
    auto report = probe(server);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->get(), sample_report());
    EXPECT_EQ(server.received(), "{\"op\":\"protection\",\"protocol\":4,\"lang\":\"en\"}\n");

    ct::i18n::set_language("zh");
    ScriptedServer chinese(success_line(sample_report()));
    ASSERT_TRUE(probe(chinese));
    EXPECT_EQ(chinese.received(), "{\"op\":\"protection\",\"protocol\":4,\"lang\":\"zh\"}\n");
}

TEST_F(ProtectionProbe, ProbeRecordWriter) {
    ct::ipc::ProtectionProbe::Status status;
    status.protocol = 4;
    EXPECT_EQ(write_protection_probe(ct::ipc::ProtectionProbe{status}), "{\"op\":\"protection\",\"protocol\":4}");
}

TEST_F(ProtectionProbe, RepliesThatAreNotTheReport) {
    const std::string report = compact(sample_report());
    struct Case {
        const char* name;
        std::string reply;
        std::string error;
    } cases[] = {
        {"id 1", success_line(sample_report(), "1"), std::string(kProbeUnavailable)},
        {"protocol 3", success_line(sample_report(), "0", "3"), std::string(kProbeUnavailable)},
        {"protocol as a text", success_line(sample_report(), "0", "\"4\""), std::string(kProbeUnavailable)},
        {"protocol 4.0", success_line(sample_report(), "0", "4.0"), std::string(kProbeUnavailable)},
        {"no protocol", "{\"id\":0,\"ok\":true,\"result\":{\"vault_protection\":" + report + "}}\n",
         std::string(kProbeUnavailable)},
        {"text after the value", "{\"id\":0,\"ok\":false,\"error\":\"x\"} x\n", std::string(kProbeUnavailable)},
        {"ok as a text", "{\"id\":0,\"ok\":\"true\",\"result\":{}}\n", std::string(kProbeUnavailable)},
        {"id twice", "{\"id\":0,\"id\":0,\"ok\":false,\"error\":\"x\"}\n", std::string(kProbeUnavailable)},
        {"not JSON", "protection\n", std::string(kProbeUnavailable)},
        {"refusal", "{\"error\":\"Protection status caller is not the installed CLI\",\"id\":0,\"ok\":false}\n",
         "Protection status caller is not the installed CLI"},
        {"refusal with another id", "{\"error\":\"x\",\"id\":2,\"ok\":false}\n", std::string(kProbeUnavailable)},
        {"refusal with an unknown member", "{\"error\":\"Helper version mismatch; please reinstall\",\"id\":0,\"ok\":false,\"x\":1}\n",
         "Helper version mismatch; please reinstall"},
        {"no report", "{\"id\":0,\"ok\":true,\"result\":{\"protocol\":4}}\n", std::string(kInvalidProtectionStatus)},
        {"closed without a reply", "", std::string(kInvalidProbeResponse)},
        {"no final line feed", success_line(sample_report()).substr(0, success_line(sample_report()).size() - 1),
         std::string(kInvalidProbeResponse)},
        {"invalid UTF-8", "{\"error\":\"\xff\",\"id\":0,\"ok\":false}\n", std::string(kProbeUnavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.reply);
        auto result = probe(server);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
    }
}

TEST_F(ProtectionProbe, ReplyLineLimitIsOneMebibyte) {
    // Padding inside the report (an unknown member) brings the line to the size wanted.
    const auto line_of = [](std::size_t size) {
        Json report = sample_report();
        report["pad"] = "";
        const std::size_t bare = success_line(report).size();
        report["pad"] = std::string(size - bare, 'p');
        return success_line(report);
    };
    {
        ScriptedServer server(line_of(kProbeReplyLimit));
        auto result = probe(server);
        ASSERT_TRUE(result) << result.error().message;
    }
    {
        ScriptedServer server(line_of(kProbeReplyLimit + 1));
        auto result = probe(server);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, kInvalidProbeResponse);
    }
}

TEST_F(ProtectionProbe, AReplyArrivingAByteAtATimeIsReadWhole) {
    ScriptedServer::Reply pieces;
    for (const char c : success_line(sample_report()))
        pieces.push_back({std::string(1, c), std::chrono::milliseconds(0)});
    ScriptedServer server(std::vector<ScriptedServer::Reply>{pieces});
    auto report = probe(server);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->get(), sample_report());
}

TEST_F(ProtectionProbe, SilentHelperTimesOutAfterFiveSeconds) {
    ScriptedServer server("", ScriptedServer::After::stay_silent);
    auto result = probe(server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kProbeTimedOut);
    EXPECT_TRUE(is_timed_out(result.error()));
}

TEST(VaultProtectionCheck, Rules) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool passes;
    } cases[] = {
        {"complete report", [](Json&) {}, true},
        {"without remote_identity and resource_manager_present", [](Json& r) { r.erase("remote_identity"); }, true},
        {"resource_manager_present null", [](Json& r) { r["tpm"]["resource_manager_present"] = nullptr; }, true},
        {"resource_manager_present true", [](Json& r) { r["tpm"]["resource_manager_present"] = true; }, true},
        {"tpm_backed null", [](Json& r) { r["tpm_backed"] = nullptr; }, true},
        {"agent_session_type x11", [](Json& r) { r["agent_session_type"] = "x11"; }, true},
        {"agent_session_type null", [](Json& r) { r["agent_session_type"] = nullptr; }, true},
        {"version null", [](Json& r) { r["tpm"]["version"] = nullptr; }, true},
        {"version 1.2", [](Json& r) { r["tpm"]["version"] = "1.2"; }, true},
        {"ready with both keys", [](Json& r) {
             r["remote_identity"]["pcp_ecdh"] = true;
             r["remote_identity"]["pcp_ecdsa"] = true;
             r["remote_identity"]["ready"] = true;
         }, true},
        {"availability Detected", [](Json& r) { r["tpm"]["availability"] = "Detected"; }, false},
        {"version 2", [](Json& r) { r["tpm"]["version"] = "2"; }, false},
        {"version missing", [](Json& r) { r["tpm"].erase("version"); }, false},
        {"resource_manager_present a text", [](Json& r) { r["tpm"]["resource_manager_present"] = "yes"; }, false},
        {"summary of blanks", [](Json& r) { r["key_protection"]["summary"] = "   "; }, false},
        {"summary of Unicode white space", [](Json& r) { r["key_protection"]["summary"] = "\u3000\u00a0\u2028"; }, false},
        {"scheme not a text", [](Json& r) { r["key_protection"]["scheme"] = 1; }, false},
        {"ready while pcp_ecdsa is null", [](Json& r) {
             r["remote_identity"]["pcp_ecdh"] = true;
             r["remote_identity"]["ready"] = true;
         }, false},
        {"not ready while both keys are there", [](Json& r) {
             r["remote_identity"]["pcp_ecdh"] = true;
             r["remote_identity"]["pcp_ecdsa"] = true;
         }, false},
        {"remote_identity null", [](Json& r) { r["remote_identity"] = nullptr; }, false},
        {"tpm_backed missing", [](Json& r) { r.erase("tpm_backed"); }, false},
        {"provider blank", [](Json& r) { r["provider"] = " "; }, false},
        {"hardware_required null", [](Json& r) { r["hardware_required"] = nullptr; }, false},
        {"tpm evidence missing", [](Json& r) { r["tpm"].erase("evidence"); }, false},
        {"key_protection missing", [](Json& r) { r.erase("key_protection"); }, false},
        {"not an object", [](Json& r) { r = Json::array(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json report = sample_report();
        c.change(report);
        const Json before = report;
        const auto checked = parse_vault_protection(report);
        EXPECT_EQ(checked.ok(), c.passes);
        if (!checked) {
            EXPECT_EQ(checked.error().message, kInvalidProtectionStatus);
        }
        EXPECT_EQ(report, before);
    }
}

}  // namespace
}  // namespace ct::platform
