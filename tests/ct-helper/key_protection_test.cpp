// The key-protection report and the TPM reading behind it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-helper/key_protection.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-i18n/language.hpp"
#include "support/fake_key_store.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::helper {
namespace {
namespace fs = std::filesystem;
using base::json::Json;

// Comparing the compact text, not the values, also pins the order of the members and shows a null
// apart from a missing member.
std::string text(const Json& value) { return base::json::to_std(base::json::write_compact(value)); }

// `tpm_backed` has three states: left out, it comes out as null in the report, which is not the
// same answer as false.
vault::VaultProtectionStatus status_of(std::string provider, std::optional<bool> tpm_backed = std::nullopt) {
    vault::VaultProtectionStatus status;
    status.provider = std::move(provider);
    status.tpm_backed = tpm_backed;
    return status;
}

// The missing version becomes a JSON null in the report's `tpm` member.
const os::TpmPresence kNoTpm{"not_detected", std::nullopt, "none"};

// What the inventory gives on a machine whose store holds no identity keys.
Json absent_inventory() {
    // False means the store was looked at and the key is not there; a key that could not be looked
    // for is null instead. Tests that need other answers change a copy of this.
    Json inventory = Json::object();
    inventory["evidence"] = "pcp_machine_key_inventory";
    inventory["pcp_ecdh"] = false;
    inventory["pcp_ecdsa"] = false;
    inventory["ready"] = false;
    return inventory;
}

// The language is set for the whole process, not passed to the report, so it is put back on both
// sides of each test: a failed ASSERT while "zh" is set would otherwise leak into the next one.
class KeyProtection : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::set_language("en"); }
};

TEST_F(KeyProtection, UninitializedVaultReportsEveryMemberInByteOrder) {
    // The empty last argument is the agent's session type and comes out as null. The text is the
    // full contract, so a member added, renamed or moved must be changed here too.
    EXPECT_EQ(text(build_key_protection_report(status_of("uninitialized"), kNoTpm, absent_inventory(), {})),
              "{\"agent_session_type\":null,\"device_binding\":false,\"hardware_required\":true,\"key_protection\":{\"authentication\":\"none\","
              "\"evidence\":\"none\",\"hardware\":\"not_configured\",\"scheme\":\"uninitialized\",\"summary\":\"The "
              "vault is not initialized; no key protection scheme is configured. PCP DK: pcp_ecdh=absent, "
              "pcp_ecdsa=absent.\"},\"legacy_key_present\":false,\"migration_backup_present\":false,\"provider\":"
              "\"uninitialized\",\"recovery_configured\":false,\"remote_identity\":{\"evidence\":"
              "\"pcp_machine_key_inventory\",\"pcp_ecdh\":false,\"pcp_ecdsa\":false,\"ready\":false},\"tpm\":{"
              "\"availability\":\"not_detected\",\"evidence\":\"linux_sysfs\",\"implementation\":\"none\",\"version\":"
              "null},\"tpm_backed\":null}");
}

// The row is chosen by the provider name, and for `windows_hello` also by `tpm_backed`: unset
// gives `windows_hello_unconfirmed`, true `windows_hello_tpm`, false `windows_hello_software`. A
// name the report does not know falls back to the uninitialized row.
TEST_F(KeyProtection, SchemeRowsByProvider) {
    struct Case {
        vault::VaultProtectionStatus status;
        const char *scheme, *hardware, *evidence, *authentication, *summary;
    } cases[] = {
        {status_of("tpm2"), "tpm2_ecdh", "unknown", "tpm_interface_only", "polkit",
         "TPM 2.0 ECDH device key; physical, firmware or virtual implementation unconfirmed. Authorization uses "
         "OS-level polkit, without a TPM PIN or boot-state policy."},
        {status_of("software_key", false), "software_key_file", "software", "software_key_provider", "polkit",
         "Software protection: the key is stored in a permission-protected file. There is no TPM hardware isolation; "
         "administrators can read the key."},
        {status_of("windows_hello"), "windows_hello_unconfirmed", "unknown", "hello_attestation_unavailable",
         "windows_hello",
         "Corsanth Hello; TPM hardware protection of this key is unconfirmed. OS software protection is possible."},
        {status_of("windows_hello", true), "windows_hello_tpm", "os_reported", "hello_attestation_at_creation",
         "windows_hello",
         "Windows Hello; the OS reported successful TPM attestation at key creation. Corsanth has not independently "
         "validated its certificates."},
        {status_of("windows_hello", false), "windows_hello_software", "software", "hello_metadata", "windows_hello",
         "Corsanth Hello software key protection; no confirmed TPM hardware isolation."},
        {status_of("secure_enclave"), "secure_enclave", "hardware_backed", "secure_enclave_provider",
         "secure_enclave_user_presence",
         "Secure Enclave hardware protection; key use requires Touch ID or the system password."},
        {status_of("migration_required"), "legacy_key_file", "software", "legacy_vault", "none",
         "Legacy file-key protection; migration is required before normal use."},
        {status_of("device_identity"), "device_identity", "unknown", "device_identity_provider", "none",
         "Device identity key protection: the master key is protected by the remote-approval identity's device key; "
         "hardware isolation is unconfirmed."},
        {status_of("uninitialized"), "uninitialized", "not_configured", "none", "none",
         "The vault is not initialized; no key protection scheme is configured."},
        {status_of("some_future_provider"), "uninitialized", "not_configured", "none", "none",
         "The vault is not initialized; no key protection scheme is configured."},
    };
    for (const Case& c : cases) {
        // The three `windows_hello` rows share this trace text; the expected scheme in the failure
        // tells them apart.
        SCOPED_TRACE(c.status.provider);
        const Json report = build_key_protection_report(c.status, kNoTpm, absent_inventory(), {});
        const Json& row = report["key_protection"];
        EXPECT_EQ(row["scheme"], c.scheme);
        EXPECT_EQ(row["hardware"], c.hardware);
        EXPECT_EQ(row["evidence"], c.evidence);
        EXPECT_EQ(row["authentication"], c.authentication);
        // The inventory words follow the sentence of every scheme, so the table leaves them out
        // and they are added once here.
        EXPECT_EQ(row["summary"], std::string(c.summary) + " PCP DK: pcp_ecdh=absent, pcp_ecdsa=absent.");
        // The name is passed through even when the row is the fallback: `some_future_provider`
        // stays readable next to the scheme "uninitialized".
        EXPECT_EQ(report["provider"], c.status.provider);
    }
}

TEST_F(KeyProtection, ChineseSummaryAndInventoryWords) {
    i18n::set_language("zh");
    Json inventory = absent_inventory();
    // True is written as "present" and null as "unknown"; the second report below uses a fresh
    // inventory, whose false values give "absent". These words and the "PCP DK" label stay in
    // English in the Chinese summary.
    inventory["pcp_ecdh"] = true;
    inventory["pcp_ecdsa"] = nullptr;
    const Json report = build_key_protection_report(status_of("windows_hello", false), kNoTpm, inventory, {});
    EXPECT_EQ(report["key_protection"]["summary"],
              "Corsanth Hello 软件密钥保护；没有已确认的 TPM 硬件隔离。 PCP DK: pcp_ecdh=present, pcp_ecdsa=unknown.");
    EXPECT_EQ(build_key_protection_report(status_of("device_identity"), kNoTpm, absent_inventory(), {})
                  ["key_protection"]["summary"],
              "设备身份密钥保护；主密钥由远程审批身份的设备密钥保护，硬件隔离未确认。 PCP DK: pcp_ecdh=absent, "
              "pcp_ecdsa=absent.");
    // The inventory goes into the report as given: the null stays null and is not turned into
    // false.
    EXPECT_EQ(report["remote_identity"], inventory);
    EXPECT_EQ(report["tpm_backed"], false);
}

TEST_F(KeyProtection, TpmFromSysfs) {
    // `detect_tpm` takes the sysfs root as an argument, so a temporary folder can play every
    // machine, whatever TPM the real one has.
    ct::test::TempDir sys("ct-sysfs", 0755);
    const fs::path device = sys.path() / "class/tpm/tpm0";
    // Each call puts a new major version into the same device folder and reads it again, so the
    // calls build on one another.
    auto version = [&](const char* major) {
        fs::create_directories(device);
        ct::test::write_text(device / "tpm_version_major", major, 0444);
        return os::detect_tpm(sys.path());
    };
    // Folds the three fields into one string, with a missing version as "null": a 2.0 device reads
    // "detected/2.0/unknown".
    auto render = [](const os::TpmPresence& p) {
        return p.availability + "/" + p.version.value_or("null") + "/" + p.implementation;
    };
    // Nothing exists below the root yet, not even `class/tpm`; that counts as no TPM and not as a
    // failed look.
    EXPECT_EQ(render(os::detect_tpm(sys.path())), "not_detected/null/none");
    // The value ends in a line feed, as sysfs files do, and must still be recognised. Major 2
    // reads as 2.0 and 1 as 1.2; for 3 the device is still detected, but its version is left open.
    EXPECT_EQ(render(version("2\n")), "detected/2.0/unknown");
    EXPECT_EQ(render(version("1\n")), "detected/1.2/unknown");
    EXPECT_EQ(render(version("3\n")), "detected/null/unknown");
    // The device folder has to go first, since a symlink cannot be created over an existing name.
    fs::remove_all(sys.path() / "class");
    fs::create_directories(sys.path() / "class/tpm");
    fs::create_symlink("tpm0", sys.path() / "class/tpm/tpm0");  // a loop: cannot be looked at
    // A device that cannot be examined is "unknown", never "not_detected": the entry is there, so
    // its absence may not be claimed.
    EXPECT_EQ(render(os::detect_tpm(sys.path())), "unknown/null/unknown");

    // Here the reading is handed in, so this checks only how a known version is written: as the
    // string "2.0", not as a number.
    const Json report = build_key_protection_report(status_of("tpm2"), os::TpmPresence{"detected", "2.0", "unknown"},
                                                    absent_inventory(), {});
    EXPECT_EQ(text(report["tpm"]),
              "{\"availability\":\"detected\",\"evidence\":\"linux_sysfs\",\"implementation\":\"unknown\",\"version\":"
              "\"2.0\"}");
}

TEST_F(KeyProtection, AgentSessionTypeIsThatOfTheOpenAgentConnection) {
    ct::test::TempDir data("ct-key-protection", 0700);
    // The folder is empty, so the vault counts as uninitialized and no key is needed to ask for
    // its report.
    const vault::Vault vault = vault::build_data_dir_paths(data.path());
    // A failed report is recorded with EXPECT, as ASSERT cannot be used in a lambda that returns a
    // value. "(failed)" is no JSON text, so it cannot match an expected answer by accident.
    auto session_type = [&](const platform::AgentRegistry* agents) {
        auto report = key_protection_status(vault, agents);
        EXPECT_TRUE(report) << report.error().message;
        return report ? text((*report)["agent_session_type"]) : std::string("(failed)");
    };
    // Declared before the registry so that it is destroyed after it: the registered socket is
    // bound to this runtime and must not outlive it.
    boost::asio::io_context runtime;
    platform::AgentRegistry agents;
    // No registry and a registry without connections both give null.
    EXPECT_EQ(session_type(nullptr), "null");
    EXPECT_EQ(session_type(&agents), "null");

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    platform::AgentSocket socket(runtime);
    // From here the socket owns `fds[0]` and closes it; `fds[1]` remains the test's own, which is
    // why only that one is closed by hand at the end. It stays open until then so that the
    // connection is not ended by its peer.
    socket.assign(boost::asio::local::stream_protocol(), fds[0]);
    platform::register_agent_connection(agents, "S-1-22-1-65534", std::move(socket), "signed", "x11");
    EXPECT_EQ(session_type(&agents), "\"x11\"");
    const auto report = key_protection_status(vault, &agents);
    ASSERT_TRUE(report);
    // `rfind` from position 0 is a test for the beginning of the text. Only the head is compared,
    // because no TPM reading or key store is passed in to fix the members after it.
    EXPECT_EQ(text(*report).rfind("{\"agent_session_type\":\"x11\",\"device_binding\":false,", 0), 0u) << text(*report);

    // The type belongs to the open connection and is not remembered: once that is closed, the
    // answer is null again.
    agents.close_all("test over");
    EXPECT_EQ(session_type(&agents), "null");
    ::close(fds[1]);
    // Runs, without waiting, whatever the closed connection left ready on the runtime while the
    // registry still exists.
    runtime.poll();
}

TEST_F(KeyProtection, DeviceIdentityAndAgentSessionTypeInTheWholeReport) {
    // Differs from the uninitialized report in the session type, the provider and the scheme's
    // row. `remote_identity` still says not ready, as it follows the inventory passed in and not
    // the provider's name.
    EXPECT_EQ(text(build_key_protection_report(status_of("device_identity"), kNoTpm, absent_inventory(), "wayland")),
              "{\"agent_session_type\":\"wayland\",\"device_binding\":false,\"hardware_required\":true,"
              "\"key_protection\":{\"authentication\":\"none\",\"evidence\":\"device_identity_provider\","
              "\"hardware\":\"unknown\",\"scheme\":\"device_identity\",\"summary\":\"Device identity key "
              "protection: the master key is protected by the remote-approval identity's device key; hardware isolation "
              "is unconfirmed. PCP DK: pcp_ecdh=absent, pcp_ecdsa=absent.\"},\"legacy_key_present\":false,"
              "\"migration_backup_present\":false,\"provider\":\"device_identity\",\"recovery_configured\":false,"
              "\"remote_identity\":{\"evidence\":\"pcp_machine_key_inventory\",\"pcp_ecdh\":false,\"pcp_ecdsa\":"
              "false,\"ready\":false},\"tpm\":{\"availability\":\"not_detected\",\"evidence\":\"linux_sysfs\","
              "\"implementation\":\"none\",\"version\":null},\"tpm_backed\":null}");
}

// The whole report of an uninitialised vault as the helper builds it: the inventory comes
// from the key store (the fake hardware store here), and says "unknown" when the store
// cannot be opened or the process is not the service identity.
TEST_F(KeyProtection, TheReportTakesItsInventoryFromTheKeyStore) {
    // Under another identity the inventory would be unknown, and the "absent" and "present"
    // answers expected below could not come.
    if (!platform::require_local_system())
        GTEST_SKIP() << "the inventory needs the service identity (root without a login uid)";
    ct::test::TempDir data("ct-key-protection", 0700);
    const vault::Vault vault = vault::build_data_dir_paths(data.path());
    // The test keeps its own pointer to the settings, so changing `reachable` later changes the
    // behaviour of the store already made from them.
    auto settings = std::make_shared<ct::test::FakeKeyStoreSettings>();
    settings->dir = data.path() / "platform-keys";
    const auto store = ct::test::fake_key_store(settings);
    auto report = key_protection_status(vault, nullptr, store);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(text((*report)["key_protection"]),
              "{\"authentication\":\"none\",\"evidence\":\"none\",\"hardware\":\"not_configured\",\"scheme\":"
              "\"uninitialized\",\"summary\":\"The vault is not initialized; no key protection scheme is configured. "
              "PCP DK: pcp_ecdh=absent, pcp_ecdsa=absent.\"}");
    // A store that opens but holds no keys answers false for both, not null.
    EXPECT_EQ((*report)["remote_identity"], absent_inventory());
    EXPECT_EQ((*report)["agent_session_type"], nullptr);

    // One creation in the identity role is enough for both `pcp_ecdh` and `pcp_ecdsa`, and with
    // both present `ready` turns true.
    ASSERT_TRUE(platform::create_pcp_device_key(store, platform::DeviceKeyRole::identity));
    i18n::set_language("zh");
    report = key_protection_status(vault, nullptr, store);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["key_protection"]["summary"],
              "凭证库尚未初始化；没有已配置的密钥保护方案。 PCP DK: pcp_ecdh=present, pcp_ecdsa=present.");
    EXPECT_EQ((*report)["remote_identity"]["ready"], true);
    // The remaining summaries are compared in English, including the one the child process writes.
    i18n::set_language("en");

    const std::string unknown_summary =
        "The vault is not initialized; no key protection scheme is configured. PCP DK: pcp_ecdh=unknown, "
        "pcp_ecdsa=unknown.";
    // The keys made above still exist, but a store that cannot be opened cannot vouch for them:
    // both turn null and `ready` false. The report itself still succeeds.
    settings->reachable = false;
    report = key_protection_status(vault, nullptr, store);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["key_protection"]["summary"], unknown_summary);
    EXPECT_EQ(text((*report)["remote_identity"]),
              "{\"evidence\":\"pcp_machine_key_inventory\",\"pcp_ecdh\":null,\"pcp_ecdsa\":null,\"ready\":false}");
    // With the store reachable again, the login uid is the only thing left that can make the
    // child's answer unknown.
    settings->reachable = true;

    // Root with a login uid (an administrator's console, sudo) is not the service identity.
    const auto child = ct::test::run_in_child([&](int out) {
        // Done in a child because the login uid would otherwise stay with this process and spoil
        // the tests after it. Exit code 2 means it could not be set and leads to a skip, 3 that
        // the report failed; on 0 the summary is in the output.
        if (!ct::test::set_login_uid(0))
            return 2;
        auto answer = key_protection_status(vault, nullptr, store);
        if (!answer)
            return 3;
        ct::test::write_all(out, base::json::to_std((*answer)["key_protection"]["summary"].get<base::json::String>()));
        return 0;
    });
    if (child.exit_code == 2)
        GTEST_SKIP() << "the login uid cannot be set here";
    EXPECT_EQ(child.exit_code, 0);
    // The same words as for the unreachable store, although the keys are there and the store can
    // be opened.
    EXPECT_EQ(child.output, unknown_summary);
}

}  // namespace
}  // namespace ct::helper
