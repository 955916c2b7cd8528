/*
 * Keeps one secret part per Hello key in a private folder, next to a count of wrong PIN entries,
 * and wraps agent requests that need the PIN. A request is first classified, then reserve attaches
 * the parts and charges tries to the count, the agent answers, and settle corrects the count from
 * the agent's report. A mutex guards reserve and settle one at a time but is not held while the
 * agent is busy, so settle works from the count as it finds it. Tries are charged before sending,
 * so a request that never gets an answer still costs them.
 */
#include "ct-platform/hello_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/device_key_name.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/random.hpp"
#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_device_key.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-platform/hardware_key_request.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/os/atomic_write.hpp"
#include "ct-vault/os/key_files.hpp"
#include "ct-vault/vault_file.hpp"

namespace ct::platform {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::Status;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::find_member;
using ct::base::json::text_member;

namespace {

constexpr std::string_view kVaultKeyPrefix = "corsanth.vault.";
constexpr std::string_view kCountFile = "failures";

// An empty string passes, so the length has to be checked separately, as is_hello_key_name does.
bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The Hello key named by an enclave metadata record, if it describes one.
std::optional<std::string> hello_key_of(const vault::EnclaveMetadata& metadata) {
    auto hello = vault::read_hello_key_metadata(metadata);
    if (!hello || !is_hello_key_name(hello->metadata.key_name))
        return std::nullopt;
    return hello->metadata.key_name;
}

std::optional<std::string> hello_key_of_value(const Json& value) {
    // The metadata reader works on a parsed document, so the value is written out and parsed again
    // to go through the same checks as metadata from elsewhere.
    auto doc = ct::base::json::parse(ct::base::json::to_std(ct::base::json::write_compact(value)));
    if (!doc)
        return std::nullopt;
    auto metadata = vault::read_enclave_metadata_json(*doc, doc->root());
    if (!metadata)
        return std::nullopt;
    return hello_key_of(*metadata);
}

// The key name a create reply's payload carries: the new metadata's Hello key (enclave) or
// the descriptor's key_name (device_key).
std::optional<std::string> created_key_of(std::string_view op, std::span<const std::uint8_t> payload) {
    // The two create operations have different payload layouts; an op other than "enclave" is read
    // as a device key payload.
    if (op == "enclave") {
        auto created = check_hardware_key_reply(payload, std::nullopt);
        if (!created)
            return std::nullopt;
        return hello_key_of(created->metadata);
    }
    auto split = split_device_key_payload(payload);
    if (!split)
        return std::nullopt;
    const auto name = text_member(*split->value, "key_name");
    if (!name || !is_hello_key_name(*name))
        return std::nullopt;
    return std::string(*name);
}

String part_text(const SecretBuffer& part) {
    std::string encoded = ct::base::base64url_encode(part.span());
    String out(encoded.data(), encoded.size());
    // The intermediate encoding holds the secret in another form, so it is wiped before the string
    // is released.
    ct::base::secure_wipe(encoded.data(), encoded.size());
    return out;
}

}  // namespace

std::string hello_locked_text() {
    return i18n::pick_text(
        "Corsanth Hello PIN 已因连续 5 次输入错误而锁定；请运行 corsanth recover-vault 用恢复口令重新设置",
        "The Corsanth Hello PIN is locked after 5 wrong entries; run corsanth recover-vault to set it up again with "
        "the recovery passphrase");
}

bool is_hello_key_name(std::string_view name) {
    if (ct::base::is_device_key_name(name, "strong"))
        return true;
    // A vault key name is exactly 47 characters: the 15-character prefix and 32 hex digits in
    // either case.
    return name.size() == kVaultKeyPrefix.size() + 32 && name.starts_with(kVaultKeyPrefix) &&
           all_hex(name.substr(kVaultKeyPrefix.size()));
}

// Nothing is returned for a request that needs no PIN. In the result, an unset key and an empty
// one differ: unset lets reserve use the vault's key, while empty means that the request named no
// usable key, and reserve then attaches no part.
std::optional<HelloNeed> hello_need(const Json& request, bool enrol) {
    const auto op = text_member(request, "op").value_or("");
    const auto operation = text_member(request, "operation").value_or("");
    HelloNeed need;
    need.enrol = enrol;
    if (op == "authenticate" || op == "confirm")
        return need;
    if ((op == "enclave" || op == "device_key") && operation == "create") {
        need.create = true;
        return need;
    }
    if (op == "enclave" && operation == "derive") {
        const Json* metadata = find_member(request, "metadata");
        // Missing or unreadable metadata becomes an empty name, not an unset one, so the vault's
        // part is not sent in place of the key that was asked for.
        need.key = (metadata ? hello_key_of_value(*metadata) : std::nullopt).value_or("");
        return need;
    }
    if (op == "device_key" && operation == "sign") {
        const Json* metadata = find_member(request, "metadata");
        const auto name = metadata ? text_member(*metadata, "key_name") : std::nullopt;
        need.key = name && is_hello_key_name(*name) ? std::string(*name) : std::string();
        return need;
    }
    return std::nullopt;
}

// A report is taken whole or not at all. When it is rejected, settle gets nothing and the reserved
// tries stay spent, so a malformed report cannot win tries back.
std::optional<HelloReport> read_hello_report(const Json& reply, int tries) {
    const Json* hello = find_member(reply, "hello");
    if (!hello || !hello->is_object())
        return std::nullopt;
    const Json* verified = find_member(*hello, "verified");
    const Json* wrong = find_member(*hello, "wrong");
    const Json* enrolled = find_member(*hello, "enrolled");
    const Json* created = find_member(*hello, "created");
    // The wrong count must be an unsigned integer no greater than the tries granted: with 3
    // reserved, 3 is accepted and 4 voids the report. The max keeps a negative limit from becoming
    // a huge unsigned one.
    if (!verified || !verified->is_boolean() || !enrolled || !enrolled->is_boolean() || !wrong ||
        !wrong->is_number_unsigned() || wrong->get<std::uint64_t>() > static_cast<std::uint64_t>(std::max(tries, 0)))
        return std::nullopt;
    HelloReport report{verified->get<bool>(), wrong->get<std::uint64_t>(), enrolled->get<bool>(), std::nullopt};
    // The created name may be absent, but one that is present and malformed voids the whole
    // report.
    if (created) {
        if (!created->is_string())
            return std::nullopt;
        std::string name = ct::base::json::to_std(created->get_ref<const String&>());
        if (!is_hello_key_name(name))
            return std::nullopt;
        report.created = std::move(name);
    }
    return report;
}

HelloParts::HelloParts(std::filesystem::path dir, std::filesystem::path vault_file)
    : dir_(std::move(dir)), vault_file_(std::move(vault_file)) {}

std::shared_ptr<HelloParts> HelloParts::installed() {
    return std::make_shared<HelloParts>(ct::base::paths::hello_parts_dir(),
                                        ct::base::paths::data_dir() / "vault.enc");
}

std::optional<std::string> HelloParts::vault_key_name() const {
    // A vault that cannot be read looks the same here as one that names no Hello key; callers that
    // must tell them apart use vault_hello_key.
    auto named = vault_hello_key();
    return named ? *named : std::nullopt;
}

Result<std::optional<std::string>> HelloParts::vault_hello_key() const {
    // vault.enc is only ever replaced by a rename, so it is read without the vault's lock.
    CT_ASSIGN_OR_RETURN(const auto metadata, vault::read_master_key_metadata(vault_file_));
    // No metadata, or a vault sealed by another provider, is a success without a name. Reserve
    // relies on this being different from an error when it looks for a first set-up.
    if (!metadata || metadata->provider != vault::KeyProvider::windows_hello)
        return std::optional<std::string>();
    auto name = hello_key_of(metadata->enclave);
    if (!name)
        return Error::invalid("the vault's Hello key metadata names no Hello key");
    return name;
}

// Only a missing file counts as zero. A file that cannot be opened, read or parsed counts as the
// full limit, so damage to the count locks the PIN instead of granting new tries.
int HelloParts::read_count() const {
    auto fd = vault::os::open_for_reading(dir_ / kCountFile);
    if (!fd) {
        if (fd.error().os_errno == ENOENT)
            return 0;
        return kHelloFailureLimit;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return kHelloFailureLimit;
    auto text = vault::os::read_at_most(fd->get(), 16, dir_ / kCountFile);
    if (!text)
        return kHelloFailureLimit;
    std::string_view digits = text->view();
    // write_count ends the number with a newline, which from_chars would leave unread and the
    // check below would refuse.
    while (!digits.empty() && (digits.back() == '\n'))
        digits.remove_suffix(1);
    int count = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // The number must use up all the remaining text: "2" gives 2, while "2x", "-1" and an empty
    // file give the limit.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || count < 0)
        return kHelloFailureLimit;
    return std::min(count, kHelloFailureLimit);
}

int HelloParts::failures() const { return read_count(); }

Status HelloParts::ensure_dir() const {
    // A folder that already exists is fine here; the checks that follow decide whether it is
    // acceptable.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::from_errno("cannot create " + dir_.string());
    // O_NOFOLLOW refuses a symbolic link in the folder's place, and the owner and mode are then
    // checked through this descriptor, so they belong to the very folder that was opened.
    ct::base::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return Error::from_errno("cannot open " + dir_.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno("cannot inspect " + dir_.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return Error::denied(dir_.string() + " is not a private folder");
    // Bits for group or others are removed instead of refused: a folder with mode 0750 has 050
    // left after the mask and is set to 0700.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return Error::from_errno("cannot protect " + dir_.string());
    return ct::base::ok_status();
}

// The content is written and synced under a temporary name and then renamed over the target, so a
// reader finds the old file or the complete new one, not a half-written mix.
Status HelloParts::write_private(const std::string& name, std::span<const std::uint8_t> content) const {
    CT_TRY(ensure_dir());
    auto suffix = ct::base::random_bytes(8);
    if (!suffix)
        return std::move(suffix).error();
    // The temporary file lies in the same folder as the target, because a rename cannot cross file
    // systems.
    const auto temporary = dir_ / (".tmp-" + ct::base::to_hex(*suffix));
    auto fd = vault::os::create_new_private_file(temporary);
    if (!fd)
        return std::move(fd).error();
    auto written = vault::os::write_and_sync(fd->get(), content, temporary);
    fd->reset();
    if (written)
        written = vault::os::replace_and_sync_folder(temporary, dir_ / name);
    // A failure in either the write or the rename removes the temporary file, while the first
    // error is still the one returned.
    if (!written)
        (void)vault::os::remove_file(temporary);
    return written;
}

Status HelloParts::write_count(int count) const {
    const std::string text = std::to_string(count) + "\n";
    return write_private(std::string(kCountFile),
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<SecretBuffer> HelloParts::part(std::string_view key_name) const {
    // The name becomes a file name below, so it must have the form of a Hello key name before it
    // is joined to the folder.
    if (!is_hello_key_name(key_name))
        return std::nullopt;
    const auto path = dir_ / std::string(key_name);
    auto fd = vault::os::open_for_reading(path);
    if (!fd)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt;
    // One byte more than a part is asked for, so that a file that is too long shows up as a wrong
    // size instead of being cut to a valid one.
    auto bytes = vault::os::read_at_most(fd->get(), kHelloPartSize + 1, path);
    if (!bytes || bytes->size() != kHelloPartSize)
        return std::nullopt;
    return std::move(*bytes);
}

Result<std::vector<std::string>> HelloParts::part_names() const {
    auto names = vault::os::list_directory(dir_);
    if (!names) {
        // A folder not yet created simply holds no parts. Other errors are passed on, because
        // reserve must not take an unreadable folder for an empty one.
        if (names.error().os_errno == ENOENT)
            return std::vector<std::string>();
        return std::move(names).error();
    }
    std::vector<std::string> held;
    for (auto& name : *names)
        if (is_hello_key_name(name))
            held.push_back(std::move(name));
    // Sorting makes the fallback choice in reserve the same on each run, whatever order the folder
    // is listed in.
    std::sort(held.begin(), held.end());
    return held;
}

// Prepares the "hello" member for the agent and the ticket that settle needs later. An enrolment
// charges no tries and sends no existing part; any other request must have its tries recorded on
// disk before this returns success.
Result<HelloTicket> HelloParts::reserve(const HelloNeed& need, Json& hello) {
    std::lock_guard lock(mutex_);
    const auto vault_key = vault_hello_key();
    const std::string vault_name = vault_key ? vault_key->value_or("") : std::string();

    HelloTicket ticket;
    ticket.create = need.create;
    std::string key;
    std::optional<SecretBuffer> held;
    if (need.create) {
        // A new PIN is chosen only when the caller asked for it (recover-vault, after the
        // recovery passphrase opened the vault) or at the first set-up: no Hello part is held
        // and the vault names no Hello key. Any held part proves that a PIN was set, so every
        // other create must type it, whatever provider seals the vault, because an enrolment
        // deletes every other key's part; and a vault key whose part is gone is no reason
        // either, as only the recovery passphrase may then replace the owner's PIN. A folder
        // that cannot be listed, or a vault file that cannot be read, is never taken for a
        // first set-up.
        const auto names = part_names();
        // All three must hold: the folder was listed, it has no parts, and the vault was read and
        // names no Hello key. With one part held, or a vault that fails to read, the create asks
        // for the present PIN.
        const bool first_setup = names && names->empty() && vault_key && !*vault_key;
        ticket.enrolment = need.enrol || first_setup;
        if (!ticket.enrolment) {
            // Every held key is sealed under the one PIN; the vault's key is preferred.
            if (!vault_name.empty())
                held = part(vault_name);
            if (held)
                key = vault_name;
            // If the vault's part is missing or unusable, the first held part that can be read
            // stands in for it, which is enough to check the PIN.
            for (std::size_t i = 0; !held && names && i < names->size(); ++i)
                if ((held = part((*names)[i])))
                    key = (*names)[i];
        }
    } else {
        key = need.key ? *need.key : vault_name;
        if (!key.empty())
            held = part(key);
    }
    hello = Json::object();
    Json parts = Json::object();
    // Without a usable part the object stays empty, yet the request goes on and is charged like
    // the others.
    if (held && !ticket.enrolment)
        parts[String(key.data(), key.size())] = part_text(*held);
    hello["parts"] = std::move(parts);

    if (!ticket.enrolment) {
        const int count = read_count();
        if (count >= kHelloFailureLimit)
            return Error::denied(hello_locked_text());
        // A request cannot be granted more than what remains. Supposing a limit of 5 and 3 tries
        // per request, a count of 4 leaves min(3, 1) = 1 try.
        ticket.tries = std::min(kHelloTriesPerRequest, kHelloFailureLimit - count);
        // The tries are charged in advance, so an agent or helper that stops during the prompt
        // cannot make wrong entries go uncounted. If the charge cannot be stored, the request is
        // refused.
        if (auto written = write_count(count + ticket.tries); !written)
            return Error::other("cannot record the Hello PIN count: " + written.error().message);
        hello["tries"] = ticket.tries;
        // This uses the count from before the reservation, so it tells what the owner has left as
        // the prompt opens.
        hello["left"] = kHelloFailureLimit - count;
    }
    if (need.create) {
        auto fresh = ct::base::random_secret(kHelloPartSize);
        if (!fresh)
            return std::move(fresh).error();
        // The ticket keeps the new part in memory; settle stores it only after the agent reports
        // success, so an abandoned create leaves no part file behind.
        ticket.new_part = std::move(*fresh);
        hello["new_part"] = part_text(ticket.new_part);
        hello["enrol"] = ticket.enrolment;
    }
    return ticket;
}

void HelloParts::settle(const HelloTicket& ticket, const std::optional<HelloReport>& report,
                        const std::optional<std::string>& created) {
    if (!report)
        return;  // the reserved tries stay spent
    std::lock_guard lock(mutex_);
    // The name read from the payload and the name in the report must agree before a new part is
    // stored under it.
    const bool names_match = ticket.create && created && report->created && *report->created == *created;
    if (ticket.enrolment) {
        // A failed enrolment changes nothing: the old parts and the count stay as they were, and
        // no tries were reserved that would have to be given back.
        if (!report->enrolled || !names_match)
            return;
        // The new part must be on disk before the others are deleted; if it cannot be written, the
        // old parts remain.
        if (!write_private(*created, ticket.new_part.span()))
            return;
        if (auto names = vault::os::list_directory(dir_)) {
            // The old parts go with the PIN they were sealed under; files whose names are not
            // Hello key names, such as the count, are left alone.
            for (const auto& name : *names)
                if (name != *created && is_hello_key_name(name))
                    (void)vault::os::remove_file(dir_ / name);
        }
        (void)write_count(0);
        return;
    }
    // A correct PIN clears the whole count, including wrong entries from earlier requests, not
    // just this request's reservation.
    if (report->verified) {
        if (names_match)
            (void)write_private(*created, ticket.new_part.span());
        (void)write_count(0);
        return;
    }
    // Give back the tries that were reserved and not spent; the current count, not the one
    // seen at reservation, so that another request's reservation is kept.
    const int spent = static_cast<int>(std::min<std::uint64_t>(report->wrong, static_cast<std::uint64_t>(ticket.tries)));
    // With a count of 1 and 3 tries reserved the file says 4; one wrong entry gives back 2 and
    // leaves 2. If another request has meanwhile cleared the count, the max keeps it at 0.
    const int current = read_count();
    (void)write_count(std::max(0, current - (ticket.tries - spent)));
}

asio::awaitable<Result<AgentReply>> send_with_pin(HelloParts& parts, AgentConnection& connection, JsonBox request,
                                                  std::chrono::steady_clock::duration timeout,
                                                  std::span<const std::uint8_t> raw_input, bool enrol) {
    if (request->is_object())
        request->erase("hello");  // only the helper attaches parts
    const std::optional<HelloNeed> need = hello_need(*request, enrol);
    std::optional<HelloTicket> ticket;
    if (need) {
        Json hello;
        // A locked PIN or a count that cannot be stored ends the request here, before anything is
        // sent to the agent.
        CT_CO_ASSIGN_OR_RETURN(ticket, parts.reserve(*need, hello));
        (*request)["hello"] = std::move(hello);
    }
    // The op is copied out now because the request is moved into send, and it is needed afterwards
    // to read the payload of a create.
    const std::string op(text_member(*request, "op").value_or(""));
    auto reply = co_await connection.send(std::move(request), timeout, raw_input);
    if (!reply)
        co_return reply;  // no report: the reserved tries stay spent
    if (ticket) {
        std::optional<std::string> created;
        // Only a create that came back with a payload can name a new key; otherwise settle gets no
        // name and stores no part.
        if (ticket->create && reply->payload)
            created = created_key_of(op, reply->payload->span());
        parts.settle(*ticket, read_hello_report(*reply->reply, ticket->tries), created);
    }
    // The report is meant for settle alone, so it is taken out before the reply goes on to the
    // caller.
    if (reply->reply->is_object())
        reply->reply->erase("hello");
    co_return reply;
}

asio::awaitable<Result<AgentReply>> agent_request_with_pin(AgentRegistry& registry, std::string user_key,
                                                           JsonBox request, std::chrono::steady_clock::duration timeout) {
    // The lock belongs to one user and is held until the reply has been settled, so requests made
    // through this function for the same user wait for each other instead of prompting together.
    const auto ui_lock = registry.agent_ui_lock(user_key);
    co_await ui_lock->lock();
    // The guard takes over the lock just acquired and releases it on every way out, including a
    // failed wait for the agent.
    async::AsyncLockGuard held(*ui_lock);
    // The user key is moved away here, which is possible only because the lock was looked up with
    // it first.
    CT_CO_ASSIGN_OR_RETURN(const auto connection, co_await wait_for_agent(registry, std::move(user_key)));
    const auto parts = registry.hello_parts();
    co_return co_await send_with_pin(*parts, *connection, std::move(request), timeout);
}

}  // namespace ct::platform
