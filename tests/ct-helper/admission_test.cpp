// The admission rules on synthetic peers: identities that two real uids cannot produce end
// to end (another user elevated, the owner unelevated outside the socket's access list, a
// hook whose parent is gone).
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ct-base/paths.hpp"
#include "ct-helper/admission.hpp"
#include "ct-helper/agent_pipe.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-platform/sid.hpp"

namespace ct::helper {
namespace {

using platform::ProcessIdentity;

const platform::SidBytes kOwner = platform::sid_for_uid(1000);
const platform::SidBytes kStranger = platform::sid_for_uid(1001);
const platform::SidBytes kLocalSystem = *platform::create_well_known_sid(platform::WellKnownSid::local_system);
const platform::SidBytes kRelay = platform::sid_for_uid(999);

std::string program(const char* name) { return base::paths::program(name).string(); }

// A peer whose running file is named by its image path.
class FakePeer final : public PeerFacts {
  public:
    FakePeer(platform::SidBytes sid, std::string image, std::uint32_t pid, std::optional<std::uint32_t> parent,
             bool elevated = false)
        : parent_(parent) {
        id_.sid = std::move(sid);
        id_.image_path = std::move(image);
        id_.process_id = pid;
        id_.elevated = elevated;
    }
    const ProcessIdentity& identity() const override { return id_; }
    bool runs(const std::filesystem::path& installed) const override { return id_.image_path == installed.string(); }
    base::Result<std::uint32_t> parent_process_id() const override {
        if (!parent_)
            return base::Error::other("Process parent unavailable");
        return *parent_;
    }

  private:
    ProcessIdentity id_;
    std::optional<std::uint32_t> parent_;
};

class FakeChecks final : public InstallChecks {
  public:
    bool chain = true;
    bool is_signed = true;
    bool marker_present = false;
    std::map<std::uint32_t, std::uint32_t> workers;
    mutable int marker_reads = 0;

    bool chain_trusted(const std::filesystem::path&) const override { return chain; }
    base::Status signer(const std::filesystem::path&) const override {
        if (is_signed)
            return {};
        return base::Error::denied("signature check failed (0x800b0100)");
    }
    bool marker() const override {
        ++marker_reads;
        return marker_present;
    }
    std::optional<std::uint32_t> mcp_worker_parent(std::uint32_t pid) const override {
        const auto it = workers.find(pid);
        return it == workers.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
    }
};

std::string describe(const base::Result<remote::RemoteCallerInfo>& info) {
    if (!info)
        return info.error().code.value_or("?");
    static const char* kinds[] = {"relay", "hook", "mcp", "cli", "agent"};
    return std::string(kinds[static_cast<int>(info->kind)]) + " " + std::to_string(info->agent_pid);
}

TEST(Admission, HelperSocketRoutesByElevationAndOwner) {
    const ProcessIdentity owner{kOwner, "/usr/bin/x", 10, 1, false};
    const ProcessIdentity owner_elevated{kOwner, "/usr/bin/x", 11, 1, true};
    const ProcessIdentity stranger{kStranger, "/usr/bin/x", 12, 1, false};
    const ProcessIdentity stranger_elevated{kStranger, "/usr/bin/x", 13, 1, true};
    const ProcessIdentity local_system{kLocalSystem, "/usr/bin/x", 14, 0, true};
    EXPECT_EQ(route_helper_client(nullptr, kOwner), HelperRoute::identify_failed);
    EXPECT_EQ(route_helper_client(&owner, kOwner), HelperRoute::local_session);
    EXPECT_EQ(route_helper_client(&owner_elevated, kOwner), HelperRoute::router);
    EXPECT_EQ(route_helper_client(&stranger, kOwner), HelperRoute::not_the_owner);
    EXPECT_EQ(route_helper_client(&stranger_elevated, kOwner), HelperRoute::router);
    EXPECT_EQ(route_helper_client(&local_system, kOwner), HelperRoute::router);
}

TEST(Admission, InstalledProgramsOfTheOwnerGetTheirCallerKind) {
    FakeChecks checks;
    checks.workers[50] = 7;
    struct Case {
        const char* name;
        FakePeer peer;
        std::string expected;
    } cases[] = {
        {"MCP worker in the table", FakePeer(kOwner, program("ct-mcp"), 50, 40), "mcp 7"},
        {"MCP launcher's own process", FakePeer(kOwner, program("ct-mcp"), 51, 40), "mcp 40"},
        {"hook", FakePeer(kOwner, program("ct-hook"), 52, 41), "hook 41"},
        {"hook whose parent is gone", FakePeer(kOwner, program("ct-hook"), 53, std::nullopt), "untrusted_caller"},
        {"command line", FakePeer(kOwner, program("ct-cli"), 54, 42), "cli 54"},
        {"command line run elevated by the owner", FakePeer(kOwner, program("ct-cli"), 55, 42, true), "cli 55"},
        {"agent", FakePeer(kOwner, program("ct-agent"), 56, 43), "agent 43"},
        {"agent whose parent is gone", FakePeer(kOwner, program("ct-agent"), 57, std::nullopt), "untrusted_caller"},
        {"another program of the owner", FakePeer(kOwner, "/usr/bin/python3", 58, 44), "untrusted_caller"},
        {"a copy of ct-cli elsewhere", FakePeer(kOwner, "/home/o/ct-cli", 59, 44), "untrusted_caller"},
        {"ct-cli of another user", FakePeer(kStranger, program("ct-cli"), 60, 44), "untrusted_caller"},
        {"ct-cli as LocalSystem", FakePeer(kLocalSystem, program("ct-cli"), 61, 1, true), "untrusted_caller"},
        {"relay client on the helper socket", FakePeer(kOwner, program("ct-relay-client"), 62, 1), "untrusted_caller"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = classify_helper_caller(c.peer, kOwner, checks);
        EXPECT_EQ(describe(info), c.expected);
        if (info) {
            EXPECT_EQ(info->runtime_budget_s, 86400u);
            // The owner's user, also for the elevated command line (its login uid): what the
            // approver's dialog shows of who asks.
            EXPECT_EQ(info->uid, 1000u);
        }
    }
}

TEST(Admission, ChainSignatureAndMarkerDecideTrust) {
    const FakePeer cli(kOwner, program("ct-cli"), 70, 1);
    FakeChecks checks;
    checks.chain = false;
    EXPECT_EQ(describe(classify_helper_caller(cli, kOwner, checks)), "untrusted_caller");
    checks.chain = true;
    checks.is_signed = false;
    EXPECT_EQ(describe(classify_helper_caller(cli, kOwner, checks)), "untrusted_caller");
    checks.marker_present = true;
    checks.marker_reads = 0;
    EXPECT_EQ(describe(classify_helper_caller(cli, kOwner, checks)), "cli 70");
    EXPECT_EQ(checks.marker_reads, 1);  // looked at once, whatever follows
    checks.marker_reads = 0;
    EXPECT_EQ(describe(classify_helper_caller(FakePeer(kStranger, "/x", 1, 1), kOwner, checks)), "untrusted_caller");
    EXPECT_EQ(checks.marker_reads, 1);

    EXPECT_TRUE(is_installed_cli(cli, checks));
    EXPECT_TRUE(is_installed_cli(FakePeer(kStranger, program("ct-cli"), 1, 1, true), checks));
    EXPECT_FALSE(is_installed_cli(FakePeer(kOwner, "/home/o/ct-cli", 1, 1, true), checks));
    checks.chain = false;
    EXPECT_FALSE(is_installed_cli(cli, checks));
}

TEST(Admission, RelaySocketNeedsTheSignedRelayClientOfTheRelayAccount) {
    FakeChecks checks;
    const FakePeer relay(kRelay, program("ct-relay-client"), 80, 1);
    auto info = check_relay_caller(relay, kRelay, checks);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (remote::RemoteCallerInfo{86400, 0, 0, remote::RemoteCaller::relay}));
    EXPECT_FALSE(check_relay_caller(FakePeer(kOwner, program("ct-relay-client"), 81, 1), kRelay, checks));
    EXPECT_FALSE(check_relay_caller(FakePeer(kRelay, program("ct-cli"), 82, 1), kRelay, checks));
    checks.is_signed = false;
    checks.marker_present = true;  // never waives the relay client's signature
    EXPECT_EQ(describe(check_relay_caller(relay, kRelay, checks)), "untrusted_caller");
    checks.is_signed = true;
    checks.chain = false;
    EXPECT_FALSE(check_relay_caller(relay, kRelay, checks));
}

TEST(Admission, AgentSocketReasons) {
    FakeChecks checks;
    const FakePeer agent(kOwner, program("ct-agent"), 90, 1);
    struct Case {
        const char* name;
        const PeerFacts* peer;
        bool chain, is_signed, marker;
        std::optional<std::string> rejection;
        std::optional<std::string> unsigned_message;
    };
    const FakePeer stranger(kStranger, program("ct-agent"), 91, 1);
    const FakePeer other(kOwner, "/tmp/ct-agent", 92, 1);
    const Case cases[] = {
        {"not identified", nullptr, true, true, false, "peer-identify-failed", std::nullopt},
        {"another user", &stranger, true, true, false, "not-allowed-user", std::nullopt},
        {"another program", &other, true, true, false, "bad-exe:/tmp/ct-agent", std::nullopt},
        {"untrusted chain", &agent, false, true, false, "bad-exe:" + program("ct-agent"), std::nullopt},
        {"unsigned", &agent, true, false, false, "untrusted-agent:signature check failed (0x800b0100)", std::nullopt},
        {"unsigned with the marker", &agent, true, false, true, std::nullopt, "signature check failed (0x800b0100)"},
        {"signed", &agent, true, true, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checks.chain = c.chain;
        checks.is_signed = c.is_signed;
        checks.marker_present = c.marker;
        const AgentAdmission admission = admit_agent(c.peer, kOwner, checks);
        EXPECT_EQ(admission.rejection, c.rejection);
        EXPECT_EQ(admission.unsigned_message, c.unsigned_message);
    }
}

TEST(AgentHello, AcceptedReplyCarriesTheDeviceIdOnceTheRemoteRuntimeStoredIt) {
    auto text = [] { return base::json::to_std(base::json::write_compact(agent_hello_accepted_reply())); };
    remote::forget_helper_device_id_for_tests();
    ASSERT_FALSE(remote::helper_device_id());
    EXPECT_EQ(text(), "{\"ok\":true}");
    remote::store_helper_device_id("dev-1");
    remote::store_helper_device_id("dev-2");  // the latest replaces the earlier
    EXPECT_EQ(text(), "{\"device_id\":\"dev-2\",\"ok\":true}");
    remote::forget_helper_device_id_for_tests();
}

}  // namespace
}  // namespace ct::helper
