#include "ct-helper/router.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/paths.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-helper/helper_audit.hpp"
#include "ct-helper/key_protection.hpp"
#include "ct-remote/relay/presence_update.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-helper/remote/remote_frame.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-helper/remote/remote_session.hpp"
#include "ct-helper/remote/remote_ui.hpp"
#include "ct-remote/store/remote_settings.hpp"
#include "ct-remote/startup/startup.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-i18n/language.hpp"
#include "ct-ipc/records.hpp"
#include "ct-platform/agent_device_key.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/hello_parts.hpp"
#include "ct-platform/pcp_device_key.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::text;

using ct::base::json::find_member;

namespace {

constexpr auto kFirstLineTime = 5s;
constexpr std::string_view kRemoteOperationPrefix = "remote.";

std::string_view as_view(const String& s) { return {s.data(), s.size()}; }

// {"error":message,"ok":false}: the failure header of the control commands.
Json control_failure(std::string_view message) {
    Json out = Json::object();
    out["error"] = text(message);
    out["ok"] = false;
    return out;
}

Json control_denied() { return control_failure("control operation denied"); }

// ---- protection probe ----

Json probe_failure(std::string_view message) {
    return ipc::serialize_response(ipc::Response::failure(0, std::string(message)));
}

Json protection_probe(const ct::base::json::Document& line, const RouterInput& input) {
    if (!input.installed_cli)
        return probe_failure("Protection status caller is not the installed CLI");
    const auto probe = ipc::deserialize_protection_probe(line);
    if (!probe)
        return probe_failure("Invalid protection status probe");
    const auto& status = std::get<ipc::ProtectionProbe::Status>(probe->variant);
    if (status.lang)
        i18n::set_language(*status.lang);
    return protection_probe_reply(status.protocol, vault::build_data_dir_paths(base::paths::data_dir()),
                                  input.agents.get());
}

// ---- control commands ----

// One hardware-key request of the installed command line, carried out by the owner's agent.
asio::awaitable<void> agent_command(LocalSocket& socket, const Json& request, const RouterInput& input) {
    if (!input.installed_cli) {
        co_await write_json_line(socket, control_denied());
        co_return;
    }
    if (ct::base::json::text_member(request, "op") != "enclave")
        co_return;  // closed without an answer
    auto connection = co_await platform::wait_for_agent(*input.agents, input.owner_sid_text);
    if (!connection) {
        co_await write_json_line(socket, control_failure(connection.error().message));
        co_return;
    }
    // Only the helper attaches Hello parts; the one member of its own the command line may add
    // is "enrol": true, which recover-vault sends with its create.
    JsonBox relayed(request);
    relayed->erase("hello");
    const Json* enrol_member = find_member(*relayed, "enrol");
    const bool enrol = enrol_member && enrol_member->is_boolean() && enrol_member->get<bool>();
    relayed->erase("enrol");
    const auto parts = input.agents->hello_parts();
    auto reply = co_await platform::send_with_pin(*parts, **connection, std::move(relayed),
                                                  platform::kAgentRequestTimeout, {}, enrol);
    if (!reply) {
        co_await write_json_line(socket, control_failure(reply.error().message));
        co_return;
    }
    SecretBuffer payload = reply->payload ? std::move(*reply->payload) : SecretBuffer();
    co_await write_json_line(socket, *reply->reply, payload.span());
    payload.wipe();
}

asio::awaitable<Json> remote_settings(const Json& request, const RouterInput& input) {
    if (!input.installed_cli)
        co_return control_denied();
    if (!input.caller || input.caller->kind != remote::RemoteCaller::cli)
        co_return control_failure("forbidden");
    const auto runtime = remote::remote_runtime_handle();
    if (!runtime)
        co_return control_failure("remote_unavailable");
    auto changed = co_await remote::change_remote_settings(*runtime, request);
    if (!changed)
        co_return control_failure(changed.error().code.value_or(changed.error().message));
    Json out = Json::object();
    out["ok"] = true;
    out["result"] = ipc::serialize_settings(*changed);
    co_return out;
}

asio::awaitable<Json> remote_bootstrap(const Json& request, const RouterInput& input) {
    if (!input.installed_cli)
        co_return control_denied();
    if (!input.caller)
        co_return control_failure("forbidden");
    const auto context = remote::remote_startup_context();
    if (!context)
        co_return control_failure("remote_unavailable");
    if (input.caller->kind != remote::RemoteCaller::cli)
        co_return control_failure("forbidden");
    const Json* confirmed = find_member(request, "confirmed");
    if (!confirmed || !confirmed->is_boolean() || !confirmed->get<bool>())
        co_return control_failure("forbidden");
    const Json* account_id = find_member(request, "account_id");
    const Json* label = find_member(request, "label");
    const Json* password = find_member(request, "recovery_password");
    if (!account_id || !account_id->is_string() || !label || !label->is_string() || !password || !password->is_string())
        co_return control_failure("invalid_bootstrap");
    const Json* software = find_member(request, "software");
    std::optional<remote::BootstrapRequest> bootstrap(
        remote::BootstrapRequest{ct::base::json::to_std(account_id->get_ref<const String&>()),
                                 ct::base::json::to_std(label->get_ref<const String&>()),
                                 ct::base::SecretString(as_view(password->get_ref<const String&>())),
                                 software && software->is_boolean() && software->get<bool>()});
    // The start-up runs whole on the blocking lane: vault, key and database work.
    const auto done = co_await remote::start_remote_approval(context, std::move(bootstrap));
    if (!done)
        co_return control_failure(done.error().code.value_or(done.error().message));
    Json result = Json::object();
    result["initialized"] = true;
    Json out = Json::object();
    out["ok"] = true;
    out["result"] = std::move(result);
    co_return out;
}

#if CT_TEST_HOOKS
Json failure_code(const ct::base::Error& error) { return control_failure(error.code.value_or(error.message)); }

// The device-key calls block (on the agent or the TPM), so they run on a lane thread while
// this task waits, as the session's unlock does. They go through the remote engine's factory;
// `role` names the key ("strong" when absent), `descriptor` is the metadata the create gave,
// and the signature is RS256 for the strong key, ES256 for the others unless `alg` says.
asio::awaitable<Json> device_key_test(const Json& request, bool sign) {
    const auto context = remote::remote_startup_context();
    std::shared_ptr<const platform::DeviceKeyFactory> factory = context ? context->device_keys : nullptr;
    if (!factory)
        co_return control_failure("key_unavailable");
    const std::string_view role_text = ct::base::json::text_member(request, "role").value_or("strong");
    platform::DeviceKeyRole role = platform::DeviceKeyRole::strong;
    if (role_text == "identity")
        role = platform::DeviceKeyRole::identity;
    else if (role_text == "quick")
        role = platform::DeviceKeyRole::quick;
    else if (role_text != "strong")
        co_return control_failure("unknown role");
    const auto algorithm = platform::SignatureAlgorithm::from_text(ct::base::json::text_member(request, "alg").value_or(
        role == platform::DeviceKeyRole::strong ? "RS256" : "ES256"));
    auto out = std::make_shared<Json>(control_failure("device key call abandoned"));
    const Json* descriptor = find_member(request, "descriptor");
    const auto data = ct::base::json::text_member(request, "data");
    const JsonBox kept_descriptor(descriptor ? *descriptor : Json(nullptr));
    const std::string message(data.value_or(""));
    const std::function<void()> job = [factory, role, algorithm, out, sign, kept_descriptor, message] {
        Json result = Json::object();
        if (!sign) {
            auto created = factory->create_device_key(role);
            if (!created) {
                *out = failure_code(created.error());
                return;
            }
            result["descriptor"] = *created->metadata;
        } else {
            auto key = factory->open_device_key(role, *kept_descriptor);
            const auto bytes = ct::base::base64url_decode(message);
            if (!key || !bytes) {
                *out = control_failure(key ? "invalid_key" : key.error().code.value_or("key_unavailable"));
                return;
            }
            auto signature = (*key)->sign(algorithm, *bytes);
            if (!signature) {
                *out = failure_code(signature.error());
                return;
            }
            result["signature"] = text(ct::base::base64url_encode(*signature));
        }
        result["ok"] = true;
        *out = std::move(result);
    };
    (void)co_await async::blocking_lane_or_fallback().run_detached(job, async::LaneWork::read);
    co_return *out;
}

asio::awaitable<Json> remote_ui_test(const Json& request) {
    const auto sender = installed_remote_ui();
    if (!sender)
        co_return control_failure("remote_ui_unavailable");
    const std::string op(ct::base::json::text_member(request, "op").value_or(""));
    const Json* parameter = find_member(request, "parameter");
    JsonBox sent(parameter ? *parameter : Json::object());
    auto reply = co_await sender->send(op, std::move(sent));
    if (!reply)
        co_return failure_code(reply.error());
    co_return **reply;
}

// One relay job on the process's queue: `relay_url`, `device_id` (or none) and `command`; an
// authentication signs with the software identity key of `identity_scalar`, or without one
// with the running remote runtime's identity key. Its result, or its code, once the relay
// client completed it or the job's time ran out.
asio::awaitable<Json> relay_job_test(const Json& request) {
    const Json* command = find_member(request, "command");
    auto read = command ? ct::records::from_value<ct::records::RelayControlCommand>(*command)
                        : ct::base::Result<ct::records::RelayControlCommand>(ct::base::coded_error("invalid_json"));
    if (!read)
        co_return control_failure("command unreadable");
    std::optional<std::string> device_id;
    if (const auto device = ct::base::json::text_member(request, "device_id"))
        device_id = std::string(*device);
    std::shared_ptr<const remote::RelayIdentitySigner> signer;
    if (const auto scalar = ct::base::json::text_member(request, "identity_scalar")) {
        Json metadata = Json::object();
        metadata["version"] = 1;
        metadata["role"] = "identity";
        metadata["mode"] = "software";
        metadata["scalar"] = ct::base::json::text(*scalar);
        auto key = remote::software_key_from_metadata(ct::platform::DeviceKeyRole::identity, metadata);
        if (!key)
            co_return failure_code(key.error());
        signer = std::make_shared<remote::DeviceKeyRelaySigner>(std::move(*key));
    } else if (read->op() == ct::records::RelayControlOp::authenticate) {
        if (const auto runtime = remote::remote_runtime_handle(); runtime && runtime->identity_key())
            signer = std::make_shared<remote::DeviceKeyRelaySigner>(runtime->identity_key());
    }
    auto result = co_await remote::submit_relay_control(
        std::string(ct::base::json::text_member(request, "relay_url").value_or("")), std::move(device_id),
        std::move(*read), std::move(signer));
    if (!result)
        co_return failure_code(result.error());
    Json out = Json::object();
    out["ok"] = true;
    out["result"] = ct::records::to_value(*result);
    co_return out;
}

// Test builds only: one helper-side call for a root test process, so that whole-program tests
// reach what otherwise only later parts of the helper use. `agent_request` sends any request
// object to the owner's agent and returns its reply line and payload; `set_device_id` fills the
// helper's device id cell; `presence_hint` gives the installed runtime's kept presence report (or null);
// `remote_ui` sends one dialog request through the remote dialog
// sender; `relay_job` submits one relay job and answers its result; `device_key_create` and
// `device_key_sign` (with `role`, `descriptor` and base64url
// `data`) use the remote engine's device-key factory.
asio::awaitable<void> test_command(LocalSocket& socket, const Json& request, const RouterInput& input) {
    const std::string_view action = ct::base::json::text_member(request, "action").value_or("");
    if (action == "remote_ui") {
        co_await write_json_line(socket, co_await remote_ui_test(request));
        co_return;
    }
    if (action == "relay_job") {
        co_await write_json_line(socket, co_await relay_job_test(request));
        co_return;
    }
    if (action == "device_key_create" || action == "device_key_sign") {
        co_await write_json_line(socket, co_await device_key_test(request, action == "device_key_sign"));
        co_return;
    }
    if (action == "set_device_id") {
        const auto device_id = ct::base::json::text_member(request, "device_id");
        if (!device_id) {
            co_await write_json_line(socket, control_failure("device_id missing"));
            co_return;
        }
        remote::store_helper_device_id(std::string(*device_id));
        Json out = Json::object();
        out["ok"] = true;
        co_await write_json_line(socket, out);
        co_return;
    }
    if (action == "presence_hint") {
        Json out = Json::object();
        out["ok"] = true;
        out["presence"] = co_await remote::read_local_presence(remote::remote_runtime_handle());
        co_await write_json_line(socket, out);
        co_return;
    }
    if (action != "agent_request") {
        co_await write_json_line(socket, control_failure("unknown test action"));
        co_return;
    }
    const Json* agent_request = find_member(request, "request");
    if (!agent_request || !agent_request->is_object()) {
        co_await write_json_line(socket, control_failure("request missing"));
        co_return;
    }
    const JsonBox sent(*agent_request);
    auto reply = co_await platform::agent_request(*input.agents, input.owner_sid_text, sent, platform::kAgentRequestTimeout);
    if (!reply) {
        co_await write_json_line(socket, control_failure(reply.error().message));
        co_return;
    }
    SecretBuffer payload = reply->payload ? std::move(*reply->payload) : SecretBuffer();
    co_await write_json_line(socket, *reply->reply, payload.span());
    payload.wipe();
}
#endif

asio::awaitable<void> control_command(LocalSocket& socket, const Json& value, const RouterInput& input) {
    const Json* request_member = find_member(value, "request");
    const Json request = request_member ? *request_member : Json(nullptr);
    const std::string_view command = ct::base::json::text_member(value, "command").value_or("");
    if (command == "sessions") {
        Json out = Json::object();
        out["sessions"] = input.live_sessions->load();
        co_await write_json_line(socket, out);
    } else if (command == "agent") {
        co_await agent_command(socket, request, input);
    } else if (command == "remote_settings") {
        co_await write_json_line(socket, co_await remote_settings(request, input));
    } else if (command == "remote_bootstrap") {
        co_await write_json_line(socket, co_await remote_bootstrap(request, input));
#if CT_TEST_HOOKS
    } else if (command == "test") {
        co_await test_command(socket, request, input);
#endif
    } else {
        co_await write_json_line(socket, control_denied());
    }
}

}  // namespace

asio::awaitable<void> route_elevated_connection(LocalSocket socket, RouterInput input) {
    FrameReader reader(socket);
    asio::steady_timer deadline(co_await asio::this_coro::executor, kFirstLineTime);
    auto first = co_await (reader.read_frame() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() != 0)
        co_return;
    auto& frame = std::get<0>(first);
    if (!frame || !*frame)
        co_return;  // nothing, a read error, a line over 1 MiB or without its end
    SecretBuffer line = std::move(**frame);
    auto parsed = ct::base::json::parse(line.view());
    if (!parsed)
        co_return;  // neither a remote request, a probe nor a control command
    const Json& value = parsed->root();
    const std::string_view op = ct::base::json::text_member(value, "op").value_or("");

    if (op.starts_with(kRemoteOperationPrefix)) {
        if (!input.caller) {
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            audit_ipc_rejected(executor, "untrusted_caller");
            co_await write_json_line(socket, remote_failure("forbidden", "forbidden"));
            co_return;
        }
        // The remote session reads the line again, with its LF, and what came after it.
        SecretBuffer received = std::move(line);
        received.push_back('\n');
        received.append(reader.take_rest().span());
        // The session records its own refusals; how it ended is of no further use here.
        (void)co_await serve_remote_session(std::move(socket), remote::remote_runtime_handle(), *input.caller,
                                            std::move(received));
        co_return;
    }
    if (line.size() > kFirstLineLimit)
        co_return;
    if (op == "protection") {
        // The report reads the vault's files and asks the TPM for its keys: lane work. The job
        // owns what it reads, since a lane job may outlive this connection.
        auto reply = std::make_shared<Json>(probe_failure("Protection status unavailable"));
        auto document = std::make_shared<const ct::base::json::Document>(std::move(*parsed));
        const std::function<void()> job = [reply, document, input] { *reply = protection_probe(*document, input); };
        (void)co_await async::blocking_lane_or_fallback().run_detached(job, async::LaneWork::read);
        co_await write_json_line(socket, *reply);
    } else if (op == "control")
        co_await control_command(socket, value, input);
}

}  // namespace ct::helper
