#include "ct-helper/admission.hpp"

#include <array>

#include "ct-base/paths.hpp"
#include "ct-helper/mcp_workers.hpp"
#include "ct-platform/sid.hpp"
#include "ct-platform/signer.hpp"
#include "ct-platform/trust.hpp"

namespace ct::helper {
namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

Error untrusted_caller() { return Error::with_code("untrusted_caller", "untrusted_caller"); }

class RealInstallChecks final : public InstallChecks {
  public:
    bool chain_trusted(const fs::path& program) const override { return platform::check_path_chain_trusted(program); }
    base::Status signer(const fs::path& program) const override {
        return platform::verify_authenticode_signer(program, platform::expected_publisher_name());
    }
    bool marker() const override { return platform::check_marker_file(base::paths::unsigned_agent_marker()); }
    std::optional<std::uint32_t> mcp_worker_parent(std::uint32_t worker_pid) const override {
        return mcp_worker_registry().launcher_parent(worker_pid);
    }
};

}  // namespace

const InstallChecks& installed_checks() {
    static const RealInstallChecks checks;
    return checks;
}

Result<remote::RemoteCallerInfo> classify_helper_caller(const PeerFacts& peer, std::span<const std::uint8_t> owner_sid,
                                                        const InstallChecks& checks) {
    const bool marker = checks.marker();
    const platform::ProcessIdentity& id = peer.identity();
    if (!platform::sids_equal(id.sid, owner_sid))
        return untrusted_caller();
    // The running file decides which installed program this is; the chain and the
    // signature are then checked on that installed file, never through the peer's path.
    struct Program {
        fs::path path;
        remote::RemoteCaller kind;
    };
    const std::array<Program, 4> programs{{{base::paths::mcp_program(), remote::RemoteCaller::mcp},
                                           {base::paths::hook_program(), remote::RemoteCaller::hook},
                                           {base::paths::cli_program(), remote::RemoteCaller::cli},
                                           {base::paths::agent_program(), remote::RemoteCaller::agent}}};
    const Program* found = nullptr;
    for (const Program& program : programs)
        if (peer.runs(program.path)) {
            found = &program;
            break;
        }
    if (!found || !checks.chain_trusted(found->path))
        return untrusted_caller();
    if (!marker && !checks.signer(found->path))
        return untrusted_caller();

    remote::RemoteCallerInfo info;
    info.kind = found->kind;
    // The owner's user, also for an elevated command line (its login uid): the agent identity
    // of the approval it asks for carries the same uid.
    const auto uid = platform::uid_acting_for_sid(id.sid);
    if (!uid)
        return untrusted_caller();
    info.uid = static_cast<std::uint32_t>(*uid);
    if (found->kind == remote::RemoteCaller::cli) {
        info.agent_pid = id.process_id;
        return info;
    }
    if (found->kind == remote::RemoteCaller::mcp)
        if (auto parent = checks.mcp_worker_parent(id.process_id)) {
            info.agent_pid = *parent;
            return info;
        }
    auto parent = peer.parent_process_id();
    if (!parent)
        return untrusted_caller();
    info.agent_pid = *parent;
    return info;
}

Result<remote::RemoteCallerInfo> check_relay_caller(const PeerFacts& peer, std::span<const std::uint8_t> relay_sid,
                                                    const InstallChecks& checks) {
    const fs::path program = base::paths::relay_client_program();
    if (!platform::sids_equal(peer.identity().sid, relay_sid) || !peer.runs(program) || !checks.chain_trusted(program) ||
        !checks.signer(program))
        return untrusted_caller();
    return remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, 0, 0, remote::RemoteCaller::relay};
}

bool is_installed_cli(const PeerFacts& peer, const InstallChecks& checks) {
    const fs::path program = base::paths::cli_program();
    return peer.runs(program) && checks.chain_trusted(program);
}

HelperRoute route_helper_client(const platform::ProcessIdentity* identity, std::span<const std::uint8_t> owner_sid) {
    if (!identity)
        return HelperRoute::identify_failed;
    if (identity->elevated)
        return HelperRoute::router;  // no owner test for elevated processes
    if (!platform::sids_equal(identity->sid, owner_sid))
        return HelperRoute::not_the_owner;
    return HelperRoute::local_session;
}

AgentAdmission admit_agent(const PeerFacts* peer, std::span<const std::uint8_t> owner_sid, const InstallChecks& checks) {
    if (!peer)
        return {"peer-identify-failed", std::nullopt};
    const platform::ProcessIdentity& id = peer->identity();
    if (!platform::sids_equal(id.sid, owner_sid))
        return {"not-allowed-user", std::nullopt};
    const fs::path program = base::paths::agent_program();
    if (!peer->runs(program) || !checks.chain_trusted(program))
        return {"bad-exe:" + id.image_path, std::nullopt};
    auto signed_by = checks.signer(program);
    if (signed_by)
        return {};
    if (checks.marker())
        return {std::nullopt, signed_by.error().message};
    return {"untrusted-agent:" + signed_by.error().message, std::nullopt};
}

Result<SocketPeer> SocketPeer::identify(int socket_fd) {
    CT_ASSIGN_OR_RETURN(platform::PinnedPeer pinned, platform::pin_socket_peer(socket_fd));
    CT_ASSIGN_OR_RETURN(platform::ProcessIdentity identity, platform::query_peer_identity(pinned));
    return SocketPeer(std::move(pinned), std::move(identity));
}

bool SocketPeer::runs(const fs::path& installed) const { return platform::peer_runs_file(pinned_, identity_, installed); }

Result<std::uint32_t> SocketPeer::parent_process_id() const { return platform::peer_parent_process_id(pinned_); }

}  // namespace ct::helper
