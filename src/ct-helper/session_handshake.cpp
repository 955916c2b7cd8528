/*
 * Turns a session's first message into an unlocked vault or a refusal. The client details are
 * stored first, because the audit records are built from them; then come the protection status,
 * the settings, the owner's unlock under the authentication lock, the remember window and the
 * final grant mode. A malformed message or an abandoned lane job ends as an error, while the other
 * failures go through refuse_session, which audits them and answers not ready. Slow vault and
 * settings work runs on the blocking lane, and the session's coroutine waits for it.
 */
#include "ct-helper/session_handshake.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "ct-base/sanitize_text.hpp"
#include "ct-base/time.hpp"
#include "ct-base/utf.hpp"
#include "ct-core/auth_gate.hpp"
#include "ct-core/settings.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/audit_log.hpp"
#include "ct-vault/protection_status.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::json::Json;
using ipc::GrantMode;

// The match is exact and case-sensitive, so an empty or unknown provider name leads the handshake
// to the setup text instead of an unlock attempt.
bool is_unlockable_provider(std::string_view provider) {
    static constexpr std::array<std::string_view, 4> kProviders{"tpm2", "software_key", "windows_hello",
                                                                "secure_enclave"};
    return std::find(kProviders.begin(), kProviders.end(), provider) != kProviders.end();
}

// The label is passed to the unlock as its reason. Its text depends on the current language, so
// the handshake sets the language before calling this.
std::string unlock_purpose_label(GrantMode mode) {
    switch (mode) {
        case GrantMode::per_use:
            return i18n::pick_text("解锁凭证库（逐次授权）", "unlock vault; approve each use");
        case GrantMode::per_credential:
            return i18n::pick_text("解锁凭证库（按凭证授权）", "unlock vault; approve each credential");
        case GrantMode::per_session:
            return i18n::pick_text("解锁凭证库（本会话全部凭证）", "unlock vault for all credentials this session");
        case GrantMode::remember:
            return i18n::pick_text("解锁凭证库（记住全部凭证授权）", "unlock vault; remember all credential approvals");
    }
    // Reached only for a value outside the four modes, which then gives an empty label.
    return {};
}

// Drops ASCII control characters before cutting to the limit, so they do not count towards it:
// "a", tab, "b", newline becomes "ab", two characters.
std::string clean_context_text(std::string_view text, std::size_t limit) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xE8 would be negative and fall below 0x20;
        // the cast keeps multi-byte text intact.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            continue;
        kept.push_back(c);
    }
    return base::truncate_chars(kept, limit);
}

namespace {

std::string setup_text() {
    return i18n::pick_text(
        "请先运行 corsanth setup-hello 初始化或迁移", "Run corsanth setup-hello to initialize or migrate");
}

// An audit record is written even when the session is cancelled meanwhile.
asio::awaitable<void> append_audit_off_thread(const vault::Vault& vault, const Json& record) {
    // The append's result is discarded, so a failed audit write does not change the outcome of the
    // handshake.
    const auto append = [&] { return vault::append_audit_record(vault, Json(record)); };
    (void)co_await async::run_blocking(append, async::LaneWork::read, true);
}

Json session_of(const ipc::ClientContext& context) {
    return context.session ? Json(*context.session) : Json(nullptr);
}

// Audits first and answers the client second, with the same text in both. The refusal comes back
// as a normal outcome, not as an error, so callers must check the value as well. Without a purpose
// the record has no "purpose" key.
asio::awaitable<ct::base::Result<HandshakeOutcome>> refuse_session(const std::string& text, const HandshakeInputs& in,
                                                                  const std::optional<std::string>& purpose) {
    Json record = Json::object();
    record["op"] = "unlock";
    record["ok"] = false;
    record["error"] = text;
    if (purpose)
        record["purpose"] = *purpose;
    record["session"] = session_of(in.context);
    record["client"] = ipc::serialize_client_context(in.context);
    co_await append_audit_off_thread(*in.vault, record);
    co_await in.writer.write_json_line(ipc::serialize_ready_message(ipc::ReadyMessage::not_ready(text)));
    co_return HandshakeOutcome::refused;
}

// The unlock waits for the owner through the agent and blocks its lane thread meanwhile; the
// session's task waits for it without holding a runtime thread. Abandoned (the session was
// cancelled), the unlock still finishes on its own handles, its outcome unused.
asio::awaitable<ct::base::Status> unlock_off_runtime(const std::shared_ptr<vault::Vault>& vault,
                                                     const std::shared_ptr<vault::HardwareKeyOps>& key,
                                                     const std::string& reason) {
    // The job owns everything it touches, including this result slot, because it may still be
    // running after the coroutine frame is gone. A reference to a local here would then dangle.
    auto outcome = std::make_shared<std::optional<ct::base::Status>>();
    const std::function<void()> job = [vault, key, reason, outcome] {
        *outcome = vault::unlock_vault(*vault, *key, reason);
    };
    async::BlockingLane& lane = async::blocking_lane_or_fallback();
    if (!co_await lane.run_detached(job, async::LaneWork::read) || !*outcome)
        co_return ct::base::Error::other("unlock abandoned");
    co_return std::move(**outcome);
}

}  // namespace

// The parsed line lives in this coroutine's frame until the inner handshake ends, which lets the
// other overload take it by reference. A parse error travels inside the Result and is reported
// there.
asio::awaitable<ct::base::Result<HandshakeOutcome>> handshake_session(std::string_view line, const HandshakeInputs& in) {
    const auto first_line = ct::base::json::parse(line);
    co_return co_await handshake_session(first_line, in);
}

asio::awaitable<ct::base::Result<HandshakeOutcome>> handshake_session(
    const ct::base::Result<ct::base::json::Document>& first_line, const HandshakeInputs& in) {
    // A parse error is carried into the message's own Result, so invalid JSON and a message that
    // cannot be deserialized end in the same protocol error.
    auto message = first_line ? ipc::deserialize_auth_message(*first_line)
                              : ct::base::Result<ipc::AuthMessage>(first_line.error());
    if (!message)
        co_return ct::base::Error::invalid(
            i18n::pick_text("协议错误：握手消息不是合法 JSON", "Protocol error: handshake message is not valid JSON"));
    // Done before the later texts are picked, so refusals and the unlock label follow the language
    // the client asked for.
    if (message->lang)
        i18n::set_language(*message->lang);
    const std::optional<std::string> purpose = base::sanitize_display_text(message->purpose);
    // Stored before the remaining checks, since a refusal's audit record reads the context. An
    // empty session name becomes "unknown".
    in.context.session = message->session.empty() ? std::string("unknown") : clean_context_text(message->session, 64);
    in.context.cwd = clean_context_text(message->cwd, 500);
    in.context.ppid = message->ppid;
    in.context.client = clean_context_text(message->client, 100);
    if (message->op != "auth")
        co_return ct::base::Error::invalid(
            i18n::pick_text("协议错误：第一条消息必须是 auth", "Protocol error: the first message must be auth"));
    if (!purpose)
    {
        const std::string text = i18n::pick_text("必须说明解锁目的（purpose）", "A purpose is required to unlock");
        const std::optional<std::string> none;
        co_return co_await refuse_session(text, in, none);
    }

    const auto read_status = [&] { return vault::read_protection_status(*in.vault); };
    // Two layers of result: the outer one is empty when the lane job was abandoned, which ends in
    // an error; the inner one is the status read itself, whose failure is a refusal.
    auto read = co_await async::run_blocking(read_status);
    if (!read)
        co_return ct::base::Error::other("abandoned");
    auto& status = *read;
    if (!status)
        co_return co_await refuse_session(status.error().message, in, purpose);
    if (!is_unlockable_provider(status->provider)) {
        const std::string text = setup_text();
        co_return co_await refuse_session(text, in, purpose);
    }

    const auto& data_dir = in.vault->dir;
    // Under remote approval the settings are read from the remote store, under its lock.
    const auto read_settings = [&] { return core::load_settings(data_dir); };
    auto settings = co_await async::run_blocking(read_settings);
    if (!settings)
        co_return ct::base::Error::other("abandoned");
    const ipc::Settings loaded = std::move(*settings);
    // The smaller mode wins, so a request can lower the configured grant mode but never raise it.
    // Without a request the setting applies as it is.
    in.grants.requested = message->requested_mode ? ipc::grant_mode_from_name(*message->requested_mode) : std::nullopt;
    const GrantMode effective =
        in.grants.requested ? std::min(*in.grants.requested, loaded.grant_mode) : loaded.grant_mode;
    // The window is judged, and opened, from the time the unlock was asked for: a window that
    // ends while the owner decides is not renewed by this session.
    const double now_ms = static_cast<double>(std::max<std::int64_t>(0, base::now_unix_millis()));
    const std::string label = unlock_purpose_label(effective);

    // Collected here and acted on after the block, so that the audit write and the reply to the
    // client happen once the authentication lock has been released.
    std::optional<std::string> refusal;
    {
        // Held from the retry check until the result is recorded, across the owner's decision, so
        // that no other holder of this lock can change the failure record in between.
        auto lock = core::acquire_auth_lock(data_dir);
        if (!lock) {
            const std::string text = core::auth_busy_text();
            co_return co_await refuse_session(text, in, purpose);
        }
        const auto wait = core::compute_auth_retry_wait(data_dir);
        // A positive wait refuses at once, without prompting the owner and without recording
        // another failure.
        if (wait > std::chrono::nanoseconds::zero()) {
            refusal = core::auth_retry_text(wait);
        } else {
            auto unlocked = co_await unlock_off_runtime(in.vault, in.key, label);
            if (unlocked) {
                core::clear_auth_failure(data_dir);
            } else {
                core::record_auth_failure(data_dir);
                refusal = unlocked.error().message;
            }
        }
        lock->release();
    }
    if (refusal)
        co_return co_await refuse_session(*refusal, in, purpose);

    const auto open_window = [&] { return core::open_remember_window(data_dir, loaded, in.grants.requested, now_ms); };
    // The window is written under the settings file's own short lock, never the vault's write
    // lock: it must not queue behind writers that wait for that lock.
    auto window = co_await async::run_blocking(open_window, async::LaneWork::read);
    if (!window)
        co_return ct::base::Error::other("abandoned");
    // The vault is already unlocked here, yet a window that cannot be opened still refuses the
    // session.
    if (auto& opened = *window; !opened)
        co_return co_await refuse_session(opened.error().message, in, purpose);

    // The settings may have changed while the owner was deciding, so they are read again. Taking
    // the smaller mode lets a stricter setting apply at once, while a looser one cannot exceed the
    // mode shown in the unlock label.
    auto settings_again = co_await async::run_blocking(read_settings);
    if (!settings_again)
        co_return ct::base::Error::other("abandoned");
    ipc::Settings reloaded = std::move(*settings_again);
    reloaded.grant_mode = std::min(effective, reloaded.grant_mode);
    const GrantMode final_mode = reloaded.grant_mode;
    core::clamp_session_grant_mode(in.grants, reloaded);

    // Built after the final clamp, so it records the mode the session really gets, and appended
    // before the client is told it is ready.
    Json record = Json::object();
    record["op"] = "unlock";
    record["ok"] = true;
    record["purpose"] = *purpose;
    record["grant_mode"] = std::string(ipc::grant_mode_name(final_mode));
    record["vault_protection"] = status->provider;
    record["session"] = session_of(in.context);
    record["client"] = ipc::serialize_client_context(in.context);
    co_await append_audit_off_thread(*in.vault, record);
    co_await in.writer.write_json_line(ipc::serialize_ready_message(ipc::ReadyMessage::ready()));
    co_return HandshakeOutcome::ready;
}

}  // namespace ct::helper
