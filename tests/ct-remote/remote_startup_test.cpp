// Remote start-up over a staged data folder with a software identity: the runtime installed
// once, loaded again after a restart, the first set-up through a registrar, what stays after
// a failure; and its checks: the relay client's configuration on disk, and the signed 64-bit
// reader of the pairing requests.
#include "ct-remote/startup/startup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/paths.hpp"
#include "ct-i18n/language.hpp"
#include "ct-remote/identity/crash_points.hpp"
#include "ct-remote/ops/request_entry.hpp"
#include "ct-remote/startup/runtime_engine.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/private_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/unlock.hpp"
#include "role_key_backend.hpp"
#include "support/in_memory_remote.hpp"
#include "support/process.hpp"
#include "support/real_remote_runtime.hpp"
#include "support/staged_root.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::platform::DeviceKeyRole;

constexpr std::int64_t kStartupNow = 1'770'000'000;

// An error without a code is shown with its message, so a failed comparison tells what went wrong.
std::string startup_code(const ct::base::Status& status) {
    return status.ok() ? "ok" : status.error().code.value_or("(no code) " + status.error().message);
}

template <class T>
std::string startup_code(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().code.value_or("(no code) " + result.error().message);
}

// No agent process is ever alive here.
class NoAgentInspector final : public ProcessInspector {
  public:
    ct::base::Result<AgentIdentity> identify(std::uint32_t) override { return ct::base::coded_error("agent_unavailable"); }
    ct::base::Result<ProcessFingerprint> fingerprint(std::uint32_t) override {
        return ct::base::coded_error("agent_unavailable");
    }
};

// The relay's side of a registration, scripted: the device it was given on `account_id`.
class StartupRegistrar final : public DeviceRegistrar {
  public:
    // Refuses, so a first set-up that took this road in place of register_new_identity would fail
    // its test.
    ct::base::Result<ct::records::RegisterDeviceResponse> register_device(const ct::records::DeviceRecord&,
                                                                          const ct::platform::DeviceKey&,
                                                                          const ct::vault::Vault&) override {
        return ct::base::coded_error("forbidden");
    }
    ct::base::Result<ct::records::RegisterDeviceResponse> register_new_identity(const ct::records::DeviceRecord& record,
                                                                                const ct::platform::DeviceKey&,
                                                                                const ct::vault::Vault&) override {
        ++calls;
        labels.push_back(record.label);
        ct::records::RegisterDeviceResponse answer;
        // Differs from the account id the other tests pass in, so a runtime that carries it must
        // have taken it from this answer. The device id is handed back as it came.
        answer.account_id = "acct-relay";
        answer.device_id = record.device_id;
        return answer;
    }
    int calls = 0;
    std::vector<std::string> labels;
};

// A file that cannot be opened reads as an empty text, so a test that compares contents has to
// make sure the file exists first.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The final `true` is the request's `software` member; a test that wants the platform's keys sets
// it to false.
BootstrapRequest software_request(std::string account_id = "acct-1") {
    return BootstrapRequest{std::move(account_id), "build box", "a long recovery password", true};
}

class RemoteStartup : public ::testing::Test {
  protected:
    // The runtime slot and the helper's device id are process-wide, so both are cleared before and
    // after each test. The staged root has to be in place before remote_dir() is asked, or the
    // host would point at a folder outside it.
    void SetUp() override {
        ct::i18n::set_language("en");
        reset_remote_for_tests();
        forget_helper_device_id_for_tests();
        root_.use_as_corsanth_root();
        host_ = make_host(ct::base::paths::remote_dir());
    }
    void TearDown() override {
        reset_remote_for_tests();
        forget_helper_device_id_for_tests();
    }

    std::shared_ptr<RemoteHostState> make_host(std::filesystem::path state_dir) {
        auto host = std::make_shared<RemoteHostState>(std::move(state_dir), AgentKeyAccess{});
        // Builds the real production object over an inspector that knows no agent. Tests replace
        // this member to watch the call, to make it throw or to leave it out.
        host->make_production = [](std::shared_ptr<const RemoteClock> clock) {
            return make_helper_production(std::make_shared<NoAgentInspector>(), std::move(clock));
        };
        host->tasks.executor = tasks_.get_executor();  // never run: the tasks stay queued
        host->clock = clock_;
        return host;
    }

    // What a restart of the helper sees: nothing installed, a new host over the same folder.
    std::shared_ptr<RemoteHostState> restart() {
        reset_remote_for_tests();
        forget_helper_device_id_for_tests();
        return make_host(host_->state_dir);
    }

    // Runs one coroutine to its end on a context of its own. run() returns when no work is left,
    // so get() does not wait; it hands out the value or throws what the coroutine threw.
    template <class T>
    T drive(boost::asio::awaitable<T> task) {
        boost::asio::io_context driver;
        auto done = boost::asio::co_spawn(driver, std::move(task), boost::asio::use_future);
        driver.run();
        return done.get();
    }

    // A remote vault made by the bootstrap alone, with no runtime installed.
    void bootstrap_without_installing() {
        BootstrapServices services;
        services.keys = std::make_shared<const DeviceKeyProvider>(nullptr, std::vector<DeviceKeyRole>{}, true);
        services.identity_keys = std::make_shared<IdentityKeyStore>(services.keys);
        services.clock = clock_;
        BootstrapParams params{"acct-1", "build box", "a long recovery password",
                               ct::records::DeviceOs(ct::records::DeviceOsName::linux)};
        ASSERT_EQ(startup_code(bootstrap_remote_state(BootstrapConfig{ApprovalConfig{}, params, host_->state_dir},
                                                      services, nullptr)),
                  "ok");
    }

    // The remote vault opened with the software identity (the test's own handle).
    ct::vault::Vault unlocked_remote_vault() const {
        ct::vault::Vault vault = ct::vault::build_data_dir_paths(host_->state_dir);
        auto keys = std::make_shared<const DeviceKeyProvider>(nullptr, std::vector<DeviceKeyRole>{}, true);
        IdentityKeyStore identity_keys(keys);
        EXPECT_TRUE(ct::vault::unlock_vault(vault, identity_keys, "test").ok());
        return vault;
    }

    std::vector<std::string> state_entries() const {
        std::vector<std::string> names;
        // With the error code, a folder that does not exist yet gives an empty list in place of an
        // exception; tests use this to show that nothing was written.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(host_->state_dir, error))
            names.push_back(entry.path().filename().string());
        // The order of a directory listing is not fixed, and the lists are compared with each
        // other.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Counts the start-ups that reached the bootstrap's audit record, one per matching line. A log
    // that does not exist counts as zero.
    int bootstrap_audit_lines() const {
        std::ifstream log(ct::vault::build_data_dir_paths(host_->state_dir).audit_path);
        int count = 0;
        for (std::string line; std::getline(log, line);)
            count += line.find("\"op\":\"remote_bootstrap\"") != std::string::npos ? 1 : 0;
        return count;
    }

    ct::test::StagedRoot root_;
    // Declared before the host, so it is destroyed after the host that keeps its executor.
    boost::asio::io_context tasks_;
    std::shared_ptr<test::TestClock> clock_ = std::make_shared<test::TestClock>(kStartupNow);
    std::shared_ptr<RemoteHostState> host_;
};

// Making a vault and loading one end in the same state: the same device id and one more bootstrap
// line in the log. The count of these lines tells a real start-up from a call that was refused or
// had nothing to do.
TEST_F(RemoteStartup, ABootstrapStartsRemoteApprovalOnceAndARestartLoadsTheSameDevice) {
    ASSERT_EQ(startup_code(start_remote_approval_blocking(*host_, software_request())), "ok");
    const auto runtime = remote_runtime_handle();
    ASSERT_TRUE(runtime);
    const std::string device_id = runtime->own_device_id();
    EXPECT_EQ(runtime->account_id(), "acct-1");
    EXPECT_EQ(runtime->default_unlock_ttl_s(), ApprovalConfig{}.unlock_ttl_s) << "the configuration's";
    EXPECT_EQ(ct::base::json::text_member(runtime->own_device(), "key_kind"), "software");
    // The software identity comes without approval keys, so the device can execute but not
    // approve.
    EXPECT_EQ(runtime->own_device().at("caps"), Json::parse(R"(["execute"])"));
    EXPECT_EQ(helper_device_id(), device_id);
    ASSERT_TRUE(proxy_authority_handle());
    EXPECT_TRUE(proxy_authority_handle()->certificate_pem().starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(remote_production_handle());
    // Two separate questions: whether the slot could be read, and whether a vault has been
    // published in it.
    const auto published = host_->remote_vault.current();
    ASSERT_TRUE(published.ok());
    EXPECT_TRUE(*published);
    EXPECT_EQ(bootstrap_audit_lines(), 1);

    // Installed: refused before anything on disk is looked at, with or without params.
    const auto entries = state_entries();
    EXPECT_EQ(startup_code(start_remote_approval_blocking(*host_, software_request())), "remote_already_initialized");
    EXPECT_EQ(startup_code(start_remote_approval_blocking(*host_, std::nullopt)), "remote_already_initialized");
    EXPECT_EQ(state_entries(), entries);
    EXPECT_EQ(remote_runtime_handle(), runtime);
    EXPECT_EQ(bootstrap_audit_lines(), 1);

    // A restarted helper loads the same device without params, also through the presence check.
    auto again = restart();
    // The presence check is given no parameters; it finds the vault and loads it, which adds the
    // second line to the log.
    EXPECT_EQ(startup_code(drive(check_vault_present_for_remote(again))), "ok");
    ASSERT_TRUE(remote_runtime_handle());
    EXPECT_EQ(remote_runtime_handle()->own_device_id(), device_id);
    EXPECT_EQ(helper_device_id(), device_id);
    EXPECT_EQ(bootstrap_audit_lines(), 2);
    EXPECT_EQ(startup_code(drive(check_vault_present_for_remote(again))), "ok") << "installed: nothing to do";
    EXPECT_EQ(bootstrap_audit_lines(), 2);
}

// The production object is made at the host's time (the system's when it keeps none), and the
// engine installed with it routes that object's sessions; without one no engine is installed.
TEST_F(RemoteStartup, TheInstalledEngineRoutesTheSessionsOfTheProductionMadeAtTheHostsTime) {
    // Keeps each clock handed to the factory, so the list shows both how often it was called and
    // with what.
    std::vector<std::shared_ptr<const RemoteClock>> given;
    const auto factory = [&given](std::shared_ptr<const RemoteClock> clock) {
        given.push_back(clock);
        return make_helper_production(std::make_shared<NoAgentInspector>(), std::move(clock));
    };
    host_->make_production = factory;
    ASSERT_EQ(startup_code(start_remote_approval_blocking(*host_, software_request())), "ok");
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0], clock_);
    EXPECT_TRUE(std::dynamic_pointer_cast<RuntimeEngine>(remote_engine_handle()));
    ASSERT_TRUE(live_session_registry());
    // The registry has to be the production object itself. Sessions recorded in some other
    // registry would be unknown to the engine.
    EXPECT_EQ(live_session_registry(), std::dynamic_pointer_cast<LiveSessionRegistry>(remote_production_handle()));

    auto timeless = restart();
    // The vault exists by now, so this host can start without parameters; only its clock is
    // missing, and the factory is then given a SystemClock.
    timeless->clock = nullptr;
    timeless->make_production = factory;
    ASSERT_EQ(startup_code(start_remote_approval_blocking(*timeless, std::nullopt)), "ok");
    ASSERT_EQ(given.size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<const SystemClock>(given[1]));
    EXPECT_TRUE(remote_engine_handle());

    auto bare = restart();
    bare->make_production = nullptr;
    ASSERT_EQ(startup_code(start_remote_approval_blocking(*bare, std::nullopt)), "ok");
    // The runtime does not depend on the production object: without the factory it is installed
    // alone.
    EXPECT_TRUE(remote_runtime_handle());
    EXPECT_FALSE(remote_engine_handle());
    EXPECT_FALSE(remote_production_handle());
}

// A remote request that finds no runtime starts the one whose vault is there, on both roads
// into the request entry, and goes on with it: its refusal is then in that runtime's chain.
// Without a vault nothing starts. The start-up context is process-wide: each case is a child.
TEST_F(RemoteStartup, ARemoteRequestWithoutARuntimeStartsTheOneWhoseVaultIsThere) {
    // Makes a new request for each call, since the entry functions take it over.
    const auto grant_list = [] {
        RemoteRequest request;
        request.op = ct::records::RemoteOp::grant_list;
        // A page of no rows: refused by the operation, so the refusal reaches the chain.
        request.params = JsonBox(Json::parse(R"({"limit":0})"));
        request.extra = JsonBox(Json::object());
        return request;
    };
    const RemotePeer cli{kCallerRuntimeBudgetSeconds, 0, 4242, RemoteCaller::cli};
    const RemotePeer hook{kCallerRuntimeBudgetSeconds, 0, 4242, RemoteCaller::hook};
    // Runs one request in a child process and returns its answer followed by the reasons in the
    // chain. The parent's slots stay empty, while what the child writes to the staged folder
    // remains for the next case.
    const auto in_child = [&](bool local_form, const RemotePeer& peer) {
        return ct::test::run_in_child([&](int out) {
            if (!install_remote_startup_context(host_))
                return 1;
            std::string answer;
            if (local_form) {
                answer = ct::base::json::to_std(
                    ct::base::json::write_compact(drive(run_local_remote_request(grant_list(), 4, peer))));
            } else {
                const RemoteAnswer entered = drive(enter_remote_request(grant_list(), nullptr, peer, dispatch_remote_op));
                answer = entered.ok ? "ok" : entered.code;
            }
            const auto runtime = remote_runtime_handle();
            // "none" means that no runtime was started; a runtime whose chain has no refusals
            // would give an empty text.
            std::string chain = "none";
            if (runtime) {
                chain.clear();
                for (const Json& entry : ct::test::real_audit_entries(*runtime, "ipc_rejected"))
                    chain += ct::base::json::to_std(entry.value("reason", ct::base::json::String("?"))) + ";";
            }
            ct::test::write_all(out, answer + " | " + chain);
            return 0;
        });
    };

    const auto without_vault = in_child(true, cli);
    EXPECT_EQ(without_vault.exit_code, 0);
    EXPECT_EQ(without_vault.output,
              R"({"error":{"code":"remote_unavailable","message":"remote_unavailable"},"id":4,"ok":false} | none)");

    // Made in the parent, so both of the following children find the same vault on disk and start
    // from it.
    bootstrap_without_installing();
    const auto local = in_child(true, cli);
    EXPECT_EQ(local.exit_code, 0);
    EXPECT_EQ(local.output,
              R"({"error":{"code":"invalid_page","message":"invalid_page"},"id":4,"ok":false})"
              " | invalid_page;");
    const auto session = in_child(false, hook);
    EXPECT_EQ(session.exit_code, 0);
    // The second child sees the first one's invalid_page ahead of its own forbidden, because both
    // runtimes write to one chain in the database.
    EXPECT_EQ(session.output, "forbidden | invalid_page;forbidden;") << "the chain on disk goes on";
}

TEST_F(RemoteStartup, TheSoftwareFlagAloneChoosesTheSoftwareIdentity) {
    // A platform backend is present in all three starts, so its mere presence cannot be what
    // decides between the two kinds of identity.
    const auto platform_keys = std::make_shared<ct::test::RoleKeyBackend>();
    host_->device_keys = platform_keys;
    ASSERT_EQ(startup_code(start_remote_approval_blocking(*host_, software_request())), "ok");
    EXPECT_EQ(remote_runtime_handle()->own_device().at("caps"), Json::parse(R"(["execute"])"));

    auto other = restart();
    // A folder of its own, because a start with parameters makes a new vault and refuses where one
    // exists.
    other->state_dir = root_.path() / "var/lib/corsanth/remote-platform";
    other->device_keys = platform_keys;
    auto request = software_request();
    request.software = false;
    ASSERT_EQ(startup_code(start_remote_approval_blocking(*other, request)), "ok");
    const Json& own = remote_runtime_handle()->own_device();
    // With platform keys the device gets both approval keys, and the capabilities follow from
    // them.
    EXPECT_EQ(own.at("caps"), Json::parse(R"(["execute","approve_quick","approve_strong"])"));
    EXPECT_FALSE(own.at("ak_q").is_null());
    EXPECT_FALSE(own.at("ak_s").is_null());

    // Loading without params reads the software identity back outside software mode.
    auto reloaded = restart();
    reloaded->device_keys = platform_keys;
    ASSERT_EQ(startup_code(start_remote_approval_blocking(*reloaded, std::nullopt)), "ok");
    EXPECT_EQ(remote_runtime_handle()->own_device().at("caps"), Json::parse(R"(["execute"])"));
}

TEST_F(RemoteStartup, TheFirstSetUpRegistersTheDeviceAndKeepsTheRelayUrlWithoutTrailingSlashes) {
    struct Case {
        const char* given;
        const char* stored;
    };
    const std::vector<Case> cases = {
        {"https://relay.example//", "https://relay.example"},
        {"https://relay.example/", "https://relay.example"},
        {"https://relay.example", "https://relay.example"},
        {"https://relay.example:8443/base///", "https://relay.example:8443/base"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Clears the runtime of the round before; with one installed, the set-up would be refused
        // as already initialized.
        auto host = restart();
        // A new folder for each round, remote-0 to remote-3, because a set-up needs a place
        // without a vault. The parent folder is the same, and so is the label.
        host->state_dir = root_.path() / "var/lib/corsanth" / ("remote-" + std::to_string(n++));
        StartupRegistrar registrar;
        auto outcome = set_up_remote_approval_blocking(*host, registrar, c.given, true);
        ASSERT_EQ(startup_code(outcome), "ok") << c.given;
        EXPECT_EQ(registrar.calls, 1);
        EXPECT_EQ(registrar.labels, std::vector<std::string>{"corsanth"}) << "the state folder's parent";
        ASSERT_TRUE(outcome->registration);
        EXPECT_EQ(outcome->registration->account_id, "acct-relay");
        EXPECT_EQ(remote_runtime_handle(), outcome->runtime);
        EXPECT_EQ(outcome->runtime->account_id(), "acct-relay");
        // The outcome carries the very objects that were installed and published, not second
        // copies of them.
        EXPECT_EQ(host->remote_vault.current().value(), outcome->vault);

        auto state = outcome->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        auto sqlite = store::sqlite_store_of(state->store());
        ASSERT_TRUE(sqlite.ok());
        // value() unwraps the read itself; the optional inside tells whether the setting exists.
        EXPECT_EQ(store::store_get_setting<std::string>(*(*sqlite)->database(), "relay_url").value(),
                  std::optional<std::string>(c.stored))
            << c.given;
    }
}

TEST_F(RemoteStartup, ASetUpIsRefusedWhereAVaultExistsAndThePresenceCheckStartsIt) {
    StartupRegistrar registrar;
    // A missing vault is no error for the presence check: it answers ok, starts nothing and leaves
    // the folder empty.
    EXPECT_EQ(startup_code(drive(check_vault_present_for_remote(host_))), "ok");
    EXPECT_FALSE(remote_runtime_handle()) << "no vault: nothing started";
    EXPECT_TRUE(state_entries().empty());

    bootstrap_without_installing();
    EXPECT_EQ(startup_code(set_up_remote_approval_blocking(*host_, registrar, "https://relay.example", true)),
              "remote_already_initialized");
    // The refusal comes before the registrar is asked, so the relay does not gain a device that
    // could not be kept here.
    EXPECT_EQ(registrar.calls, 0);
    EXPECT_FALSE(remote_runtime_handle());

    EXPECT_EQ(startup_code(drive(check_vault_present_for_remote(host_))), "ok");
    ASSERT_TRUE(remote_runtime_handle());
    EXPECT_EQ(remote_runtime_handle()->account_id(), "acct-1");
    EXPECT_EQ(startup_code(set_up_remote_approval_blocking(*host_, registrar, "https://relay.example", true)),
              "remote_already_initialized");
    EXPECT_EQ(registrar.calls, 0);

    // Anything at the vault's name counts, even what is not a vault.
    auto other = restart();
    other->state_dir = root_.path() / "var/lib/corsanth/remote-folder";
    // A folder in place of the vault file. If it counted as absent, the set-up would register a
    // device and then fail to write its vault.
    std::filesystem::create_directories(other->state_dir / "vault.enc");
    EXPECT_EQ(startup_code(set_up_remote_approval_blocking(*other, registrar, "https://relay.example", true)),
              "remote_already_initialized");
    EXPECT_EQ(registrar.calls, 0);
}

TEST_F(RemoteStartup, AStartUpWithoutAVaultOrWithABrokenProxyAuthorityInstallsNothing) {
    // Without parameters there is nothing to make a vault from, and none to load.
    EXPECT_EQ(startup_code(start_remote_approval_blocking(*host_, std::nullopt)), "remote_metadata_unavailable");
    EXPECT_FALSE(remote_runtime_handle());

    bootstrap_without_installing();
    // Puts a plain text where the proxy authority's record is expected. The identity and the other
    // records stay intact, so the start-up gets as far as the authority and fails there.
    ASSERT_TRUE(ct::vault::put_private_metadata(unlocked_remote_vault(), ct::vault::kProxyCaNamespace,
                                                Json("not an authority"), std::nullopt)
                    .ok());
    // A vault already in the slot shows whether a failed start-up leaves it alone; it must still
    // be the same object afterwards.
    auto earlier = std::make_shared<ct::vault::Vault>(ct::vault::build_data_dir_paths(root_.path() / "elsewhere"));
    ASSERT_TRUE(host_->remote_vault.publish(earlier).ok());
    const auto entries = state_entries();

    EXPECT_EQ(startup_code(start_remote_approval_blocking(*host_, std::nullopt)), "proxy_certificate_unavailable");
    EXPECT_FALSE(remote_runtime_handle());
    EXPECT_FALSE(helper_device_id());
    EXPECT_EQ(host_->remote_vault.current().value(), earlier);
    EXPECT_EQ(state_entries(), entries);
    const ct::vault::Vault vault = unlocked_remote_vault();
    // Both records outlast the failure, so a failed load does not undo what the earlier bootstrap
    // had stored.
    for (const auto ns : {ct::vault::kRemoteIdentityNamespace, ct::vault::kRemoteDirectoryNamespace}) {
        auto stored = ct::vault::get_private_metadata(vault, ns);
        ASSERT_TRUE(stored.ok());
        EXPECT_TRUE(stored->has_value()) << ns;
    }
    EXPECT_TRUE(std::find(entries.begin(), entries.end(), std::string(store::kStateFileName)) != entries.end());
}

TEST_F(RemoteStartup, APoisonedLockRefusesAndAFailedPublishKeepsTheRuntime) {
    // A holder that leaves by an exception poisons the start-up lock for good.
    EXPECT_THROW(host_->startup_lock.hold([]() -> ct::base::Status { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    StartupRegistrar registrar;
    EXPECT_EQ(startup_code(start_remote_approval_blocking(*host_, software_request())), "state_unavailable");
    EXPECT_EQ(startup_code(set_up_remote_approval_blocking(*host_, registrar, "https://relay.example", true)),
              "state_unavailable");
    // The lock is taken before the disk is touched: two refused calls have created nothing.
    EXPECT_TRUE(state_entries().empty());

    // A start-up that throws on the lane is answered, and leaves the lock poisoned.
    auto throwing = restart();
    throwing->make_production = [](std::shared_ptr<const RemoteClock>) -> std::shared_ptr<HelperProduction> {
        throw std::runtime_error("no production");
    };
    // The exception becomes a code for the caller of the coroutine. It still left through the
    // lock's holder, so this host refuses its later start-ups.
    EXPECT_EQ(startup_code(drive(start_remote_approval(throwing, software_request()))), "remote_metadata_unavailable");
    EXPECT_TRUE(throwing->startup_lock.poisoned());
    EXPECT_FALSE(remote_runtime_handle());

    // Publishing into a poisoned slot fails after the installation, which stays.
    auto publishing = restart();
    EXPECT_THROW(publishing->remote_vault.lock.hold([]() -> ct::base::Status { throw std::runtime_error("slot"); }),
                 std::runtime_error);
    // The request asks for a new vault in the folder that the throwing start-up used, and this
    // works because that one failed before it made a vault. The error here does not mean that
    // nothing was installed: the runtime is in its slot and only the vault is unpublished.
    EXPECT_EQ(startup_code(start_remote_approval_blocking(*publishing, software_request())), "state_unavailable");
    EXPECT_TRUE(remote_runtime_handle());
    EXPECT_EQ(startup_code(publishing->remote_vault.current()), "state_unavailable");
}

#if CT_TEST_HOOKS
TEST_F(RemoteStartup, AProcessStoppedAfterTheVaultWasMadeLeavesItWithoutIdentityForGood) {
    const auto child = ct::test::run_in_child([&](int) {
        // Armed in the child alone, so the parent's own start-ups below run without it.
        arm_crash_point("bootstrap.vault_created", CrashAction::exit_process);
        (void)start_remote_approval_blocking(*host_, software_request());
        return 0;
    });
    // A start-up that ran past the crash point would let the child return 0, so this code shows
    // that the point was reached.
    ASSERT_EQ(child.exit_code, 137);
    ASSERT_TRUE(std::filesystem::exists(host_->state_dir / "vault.enc"));

    // Nothing is repaired or replaced: every later start-up refuses the same way.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(startup_code(start_remote_approval_blocking(*host_, std::nullopt)), "remote_identity_missing");
    EXPECT_EQ(startup_code(drive(check_vault_present_for_remote(host_))), "remote_identity_missing");
    // Taken before the attempts to create over the vault and compared after them, so a rewrite
    // would show even if the call reported an error.
    const std::string vault_bytes = file_bytes(host_->state_dir / "vault.enc");
    EXPECT_EQ(startup_code(start_remote_approval_blocking(*host_, software_request())), "remote_metadata_unavailable")
        << "a vault is never created over an existing one";
    StartupRegistrar registrar;
    EXPECT_EQ(startup_code(set_up_remote_approval_blocking(*host_, registrar, "https://relay.example", true)),
              "remote_already_initialized");
    EXPECT_EQ(file_bytes(host_->state_dir / "vault.enc"), vault_bytes);
    EXPECT_FALSE(remote_runtime_handle());
}
#endif

// The name falls back to the fixed label where the parent gives no usable one: bytes that are not
// valid UTF-8, the root folder, which has no name, and a relative path without a parent.
TEST_F(RemoteStartup, TheNewDevicesLabelIsTheStateFoldersParentName) {
    struct Case {
        const char* state_dir;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"/var/lib/corsanth/remote", "corsanth"},
        {"/srv/Data Box/remote", "Data Box"},
        {"/srv/\xff\xfe/remote", "Corsanth"},
        {"/remote", "Corsanth"},
        {"remote", "Corsanth"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(device_label_for_state_dir(c.state_dir), c.label) << c.state_dir;
}

// The answer as one text: the result's JSON or the error's code.
std::string presence_answer(const RemoteAnswer& answer) {
    // The message is added only when it differs from the code, so expecting a bare code also
    // checks that the message repeats it.
    if (!answer.ok)
        return answer.code + (answer.message == answer.code ? "" : " (message " + answer.message + ")");
    return ct::base::json::to_std(ct::base::json::write_compact(answer.result));
}

TEST(RelayConfigPresence, AnythingAtThePathCountsAndOnlyAMissingOneIsAbsent) {
    ct::vault::testing::TempDir dir;
    const auto file = dir.write("relay-client.toml", "relay_url = \"https://relay.example\"\n");
    std::filesystem::create_directory(dir / "folder.toml");
    // Two links that point at each other: following either one ends in an error that is not "no
    // such file".
    std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
    std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");
    const Json empty = Json::object();
    struct Case {
        const char* label;
        std::filesystem::path path;
        const char* answer;
    };
    // Absent means that the path leads nowhere, which includes a missing folder or a plain file on
    // the way. A loop, or a name of 300 characters where Linux file systems usually allow 255
    // bytes, cannot be settled either way and is an error, not `false`.
    const std::vector<Case> cases = {
        {"a file", file, R"({"exists":true})"},
        {"a folder", dir / "folder.toml", R"({"exists":true})"},
        {"nothing there", dir / "missing.toml", R"({"exists":false})"},
        {"missing folder on the way", dir / "missing" / "relay-client.toml", R"({"exists":false})"},
        {"a file on the way", file / "relay-client.toml", R"({"exists":false})"},
        {"a link loop", dir / "loop-a", "relay_config_unavailable"},
        {"a name too long", dir / std::string(300, 'n'), "relay_config_unavailable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(presence_answer(check_relay_config_presence(false, empty, c.path)), c.answer) << c.label;
}

TEST(RelayConfigPresence, OnlyAnEmptyObjectFromAnAllowedCallerIsAnswered) {
    ct::vault::testing::TempDir dir;
    // An empty file is enough, since the answer is about presence and not about content.
    const auto file = dir.write("relay-client.toml", "");
    Json one_member = Json::object();
    one_member["x"] = 1;
    struct Case {
        const char* label;
        bool refused;
        Json params;
        const char* answer;
    };
    // The caller is judged before the parameters: the last case is wrong in both ways and answers
    // forbidden, so a refused caller learns nothing about its input.
    const std::vector<Case> cases = {
        {"empty object", false, Json::object(), R"({"exists":true})"},
        {"a member", false, one_member, "invalid_params"},
        {"an array", false, Json::array(), "invalid_params"},
        {"null", false, Json(nullptr), "invalid_params"},
        {"a text", false, Json("{}"), "invalid_params"},
        {"refused, empty object", true, Json::object(), "forbidden"},
        {"refused, bad params", true, Json::array(), "forbidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(presence_answer(check_relay_config_presence(c.refused, c.params, file)), c.answer) << c.label;
}

TEST_F(RemoteStartup, ASigned64BitIntegerIsReadOnlyFromAnIntegerInRange) {
    // Returns a copy of the root, so the value does not depend on the parsed document, which is
    // gone when the lambda ends.
    auto parsed = [](const char* text) { return ct::base::json::parse(text).value().root(); };
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The type of the JSON value decides, not its amount: 1.0 and 1e3 are whole numbers but are
    // parsed as floating point and refused. 9223372036854775808 is one above the largest signed
    // value; it must give nothing, where a plain conversion would wrap it to a negative number.
    const std::vector<Case> cases = {
        {"0", 0},
        {"42", 42},
        {"-1", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"7\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_signed_integer(parsed(c.text)), c.value) << c.text;
}

// The identity key as the start-up keeps it in software mode: its scalar is nowhere but in the
// remote folder, which is the owner's alone.
class IdentityKey : public RemoteStartup {};

TEST_F(IdentityKey, ASoftwareScalarLivesOnlyInTheRemoteIdentityRecordAndVaultOfAnOwnerOnlyFolder) {
    ASSERT_EQ(startup_code(start_remote_approval_blocking(*host_, software_request())), "ok");
    EXPECT_EQ(remote_runtime_handle()->own_device().at("key_kind"), "software");
    const ct::vault::Vault vault = unlocked_remote_vault();
    const auto stored = ct::vault::get_private_metadata(vault, ct::vault::kRemoteIdentityNamespace);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    // Three steps lead to the JSON: the result of the read, the optional for a missing record, and
    // the object that holds the value.
    const Json& metadata = (***stored).at("identity");
    EXPECT_EQ(metadata.at("mode"), "software");
    const auto scalar = ct::base::json::text_member(metadata, "scalar");
    ASSERT_TRUE(scalar.has_value());
    const auto raw = ct::base::base64url_decode(*scalar);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 32u);
    // Built with its length, because the 32 bytes may include a zero that would end a C string
    // early.
    const std::string raw_text(reinterpret_cast<const char*>(raw->data()), raw->size());

    // Outside the remote folder no file holds the scalar, as text or as bytes; inside it only
    // the vault does (its key slot carries the identity's metadata), not the approvals database.
    const std::filesystem::path remote = host_->state_dir;
    // Walks the whole staged root and not just the remote folder, so a copy left in a log or a
    // temporary file elsewhere in it is found as well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = file_bytes(entry.path());
        const auto relative = entry.path().lexically_relative(remote);
        // A path outside the remote folder begins with ".." here and is therefore searched. Inside
        // it, vault.enc is passed over, while approvals.sqlite3 and the other files whose names do
        // not begin with "vault" are searched.
        const bool in_vault = !relative.empty() && *relative.begin() != ".." && relative.filename() != "approvals.sqlite3" &&
                              entry.path().filename().string().starts_with("vault");
        if (in_vault)
            continue;
        EXPECT_EQ(bytes.find(*scalar), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(raw_text), std::string::npos) << entry.path();
    }

    // The folder and everything in it: the owner's (root in production) alone.
    struct stat info {};
    ASSERT_EQ(::stat(remote.c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so none of these may
    // be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(remote)) {
        // lstat looks at the entry itself. A symbolic link would be judged by its own mode, which
        // on Linux is 0777, and would fail here instead of passing on the strength of its target.
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
        EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << entry.path();
        EXPECT_EQ(info.st_uid, ::geteuid()) << entry.path();
    }
}

}  // namespace
}  // namespace ct::remote
