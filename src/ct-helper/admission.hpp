// Who may do what on the helper's sockets: the rules that decide the caller verdict handed
// to the remote engine (ct-remote/caller.hpp), and the agent socket's admission. The rules see the
// peer and the install through two small interfaces, so that identities two real uids
// cannot produce are tested on synthetic ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-platform/identity.hpp"
#include "ct-remote/caller.hpp"

namespace ct::helper {

// What admission may learn of a peer beyond its identity.
class PeerFacts {
  public:
    virtual ~PeerFacts() = default;
    virtual const platform::ProcessIdentity& identity() const = 0;
    // The peer runs this installed program (the running file is that file).
    virtual bool runs(const std::filesystem::path& installed) const = 0;
    // parent_process_id of the peer, or "Process parent unavailable".
    virtual base::Result<std::uint32_t> parent_process_id() const = 0;
};

// The install's files and tables as admission sees them.
class InstallChecks {
  public:
    virtual ~InstallChecks() = default;
    virtual bool chain_trusted(const std::filesystem::path& program) const = 0;
    // The signer check with the expected publisher; its message on failure.
    virtual base::Status signer(const std::filesystem::path& program) const = 0;
    // The unsigned-agent marker is present and trusted.
    virtual bool marker() const = 0;
    // For a protected MCP worker: the process id of the program that started its launcher.
    virtual std::optional<std::uint32_t> mcp_worker_parent(std::uint32_t worker_pid) const = 0;
};

// The checks of the real install (under CORSANTH_ROOT).
const InstallChecks& installed_checks();

// The owner's installed programs: owner SID, then which program it runs, then that
// program's chain and (unless the marker is there, looked at first and once) signature.
// ct-mcp: agent_pid from the worker table, else the parent; ct-hook: the parent; ct-cli:
// itself; ct-agent: the parent. Anything else, or a parent that cannot be found, is the
// error "untrusted_caller".
base::Result<remote::RemoteCallerInfo> classify_helper_caller(const PeerFacts& peer,
                                                              std::span<const std::uint8_t> owner_sid,
                                                              const InstallChecks& checks);

// The relay account running the installed, signed ct-relay-client (no marker waiver).
base::Result<remote::RemoteCallerInfo> check_relay_caller(const PeerFacts& peer,
                                                          std::span<const std::uint8_t> relay_sid,
                                                          const InstallChecks& checks);

// The peer runs the installed ct-cli, whose chain is trusted.
bool is_installed_cli(const PeerFacts& peer, const InstallChecks& checks);

// Where a connection on the helper socket goes (null: the peer was not identified).
enum class HelperRoute {
    identify_failed,  // refused: "peer-identify-failed"
    router,           // elevated, of any user: the first-message router
    not_the_owner,    // refused: "not-the-owner"
    local_session,    // the owner's unelevated process
};
HelperRoute route_helper_client(const platform::ProcessIdentity* identity, std::span<const std::uint8_t> owner_sid);

// The agent socket's admission of one connection (null: the peer was not identified).
struct AgentAdmission {
    std::optional<std::string> rejection;         // the reason, when refused
    std::optional<std::string> unsigned_message;  // accepted through the marker: the signer's message
};
AgentAdmission admit_agent(const PeerFacts* peer, std::span<const std::uint8_t> owner_sid, const InstallChecks& checks);

// The peer of a connected socket, pinned for the later checks.
class SocketPeer final : public PeerFacts {
  public:
    static base::Result<SocketPeer> identify(int socket_fd);
    const platform::ProcessIdentity& identity() const override { return identity_; }
    bool runs(const std::filesystem::path& installed) const override;
    base::Result<std::uint32_t> parent_process_id() const override;

  private:
    SocketPeer(platform::PinnedPeer pinned, platform::ProcessIdentity identity)
        : pinned_(std::move(pinned)), identity_(std::move(identity)) {}
    platform::PinnedPeer pinned_;
    platform::ProcessIdentity identity_;
};

}  // namespace ct::helper
