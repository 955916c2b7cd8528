// The helper's half of every Hello key: one 32-byte random part per key name, which the agent
// mixes into the key file's sealing key, and the count of consecutive wrong PIN entries. Each
// request that may ask for the PIN carries a `hello` member with the parts it may use and the
// tries it may spend; the count is raised by those tries before the request is written, because
// a program of the owner can kill the agent before it reports, and settled from the agent's
// report afterwards. Five wrong entries in a row lock the PIN until it is enrolled again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/agent_link.hpp"

namespace ct::platform {

inline constexpr int kHelloFailureLimit = 5;
inline constexpr int kHelloTriesPerRequest = 3;
inline constexpr std::size_t kHelloPartSize = 32;

// "The Corsanth Hello PIN is locked after 5 wrong entries; …" in the process language.
std::string hello_locked_text();

// A name the agent keeps a Hello key under: "corsanth.vault." or "corsanth.remote.strong."
// followed by exactly 32 hexadecimal digits.
bool is_hello_key_name(std::string_view name);

// What a request needs from the store. `key`: the part that goes along (derive: the
// metadata's key; sign: the descriptor's key); none means the vault's current Hello key.
struct HelloNeed {
    bool create = false;
    bool enrol = false;  // the caller asked for an enrolment (recover-vault)
    std::optional<std::string> key;
};

// The need of a request by its `op` and `operation`; nothing for requests that never ask for
// the PIN. A derive or sign whose metadata names no Hello key carries no part.
std::optional<HelloNeed> hello_need(const ct::base::json::Json& request, bool enrol);

// The agent's report in the reply's `hello`: nothing when it is missing or any member has the
// wrong type or range (`wrong` above `tries`, a `created` that is no Hello key name).
struct HelloReport {
    bool verified = false;
    std::uint64_t wrong = 0;
    bool enrolled = false;
    std::optional<std::string> created;
};
std::optional<HelloReport> read_hello_report(const ct::base::json::Json& reply, int tries);

// One reservation, kept until the reply is settled.
struct HelloTicket {
    bool create = false;
    bool enrolment = false;
    int tries = 0;  // reserved; 0 for an enrolment
    ct::base::SecretBuffer new_part;
};

class HelloParts {
  public:
    // `dir` holds the parts and the count file `failures`; `vault_file` names the vault's
    // current Hello key in its master-key metadata.
    HelloParts(std::filesystem::path dir, std::filesystem::path vault_file);
    // Over the installed data folder.
    static std::shared_ptr<HelloParts> installed();

    // Reserves the tries and returns the `hello` member to attach. Fails with
    // hello_locked_text() while five wrong entries stand (an enrolment goes through), or
    // when the count cannot be written (nothing is sent without a recorded reservation).
    ct::base::Result<HelloTicket> reserve(const HelloNeed& need, ct::base::json::Json& hello);

    // Applies the agent's report. `created`: the key name in the reply's payload; a new part
    // is stored only under that name and only when the report names the same key.
    void settle(const HelloTicket& ticket, const std::optional<HelloReport>& report,
                const std::optional<std::string>& created);

    // The count as a reservation reads it: 0 without the file, 5 when it is unreadable.
    int failures() const;
    // The part held for `key_name`, if any.
    std::optional<ct::base::SecretBuffer> part(std::string_view key_name) const;
    // The Hello key that vault.enc's master-key metadata names, if any.
    std::optional<std::string> vault_key_name() const;
    // The same, with a vault file that cannot be read (or names its Hello key badly) as an
    // error, so that it is never taken for a vault without a Hello key.
    ct::base::Result<std::optional<std::string>> vault_hello_key() const;

  private:
    // The Hello key names that have a part file, in byte order; no folder is none.
    ct::base::Result<std::vector<std::string>> part_names() const;
    int read_count() const;
    ct::base::Status write_count(int count) const;
    ct::base::Status ensure_dir() const;
    ct::base::Status write_private(const std::string& name, std::span<const std::uint8_t> content) const;

    std::filesystem::path dir_;
    std::filesystem::path vault_file_;
    std::mutex mutex_;  // reservation and settlement; never held across a wait for the agent
};

// The one road of requests that may ask for the PIN: reserves and attaches `hello` (after
// removing any the caller put there), sends on `connection`, settles from the report and
// removes `hello` from the reply. The lock refusal is an error with hello_locked_text().
// Requests that never ask for the PIN pass unchanged apart from the reply's `hello`.
boost::asio::awaitable<ct::base::Result<AgentReply>> send_with_pin(HelloParts& parts, AgentConnection& connection,
                                                                   ct::base::json::JsonBox request,
                                                                   std::chrono::steady_clock::duration timeout,
                                                                   std::span<const std::uint8_t> raw_input = {},
                                                                   bool enrol = false);

// The user's UI lock, wait_for_agent, then send_with_pin over the registry's part store.
boost::asio::awaitable<ct::base::Result<AgentReply>> agent_request_with_pin(
    AgentRegistry& registry, std::string user_key, ct::base::json::JsonBox request,
    std::chrono::steady_clock::duration timeout);

}  // namespace ct::platform
