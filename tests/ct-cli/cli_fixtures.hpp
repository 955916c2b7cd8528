// Shared pieces of the command-line tests: a console whose input is scripted and whose
// output is kept, a key provider that makes Windows Hello-shaped keys, vault folders, and a
// helper stand-in that answers every connection with one fixed line.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <deque>
#include <mutex>
#include <filesystem>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-base/random.hpp"
#include "ct-cli/console.hpp"
#include "ct-platform/pipe_client.hpp"
#include "ct-vault/audit_log.hpp"
#include "ct-vault/unlock.hpp"
#include "ct-vault/vault_handle.hpp"
#include "ct-platform/scripted_server.hpp"
#include "support/software_key_ops.hpp"
#include "support/staged_root.hpp"

namespace ct::cli::testing {

inline constexpr char kPassphrase[] = "correct horse battery staple";

class ScriptedConsole final : public Console {
  public:
    std::string out_text;
    std::string err_text;
    bool stdin_console = false;
    bool stdout_console = false;
    std::optional<std::string> stdin_data = std::string();  // nothing: the read fails
    // Answers to hidden input and to the secret dialog, in order; nothing: the entry fails.
    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> prompts;  // every prompt shown, hidden input and dialog alike
    int stdin_reads = 0;

    bool out_refused = false;  // standard output refuses every write

    base::Status write_out(std::string_view text) override {
        if (out_refused)
            return base::Error::os(EPIPE, "standard output: Broken pipe");
        out_text.append(text);
        return {};
    }
    bool err_refused = false;  // standard error refuses every write

    base::Status write_err(std::string_view text) override {
        if (err_refused)
            return base::Error::os(EPIPE, "standard error: Broken pipe");
        err_text.append(text);
        return {};
    }
    bool stdin_is_console() const override { return stdin_console; }
    bool stdout_is_console() const override { return stdout_console; }
    base::Result<base::SecretString> read_standard_input() override {
        ++stdin_reads;
        if (!stdin_data)
            return base::Error::os(EIO, "standard input: Input/output error");
        return base::SecretString(*stdin_data);
    }
    // Timed line reads, in order: the line typed (nothing: the time ran out or the input
    // ended) and what happens while the owner types (a clock that moves on).
    struct TimedLine {
        std::optional<std::string> line;
        std::function<void()> while_typing;
    };
    std::deque<TimedLine> timed_lines;
    std::vector<std::chrono::milliseconds> line_limits;  // the limit of every timed read
    std::optional<std::string> read_line_within(std::chrono::milliseconds limit) override {
        line_limits.push_back(limit);
        if (timed_lines.empty())
            return std::nullopt;
        TimedLine next = std::move(timed_lines.front());
        timed_lines.pop_front();
        if (next.while_typing)
            next.while_typing();
        return next.line;
    }
    std::optional<base::SecretString> read_hidden(std::string_view prompt) override { return answer(prompt); }
    std::optional<base::SecretString> secret_dialog(std::string_view prompt) override { return answer(prompt); }

  private:
    std::optional<base::SecretString> answer(std::string_view prompt) {
        prompts.emplace_back(prompt);
        if (answers.empty())
            return std::nullopt;
        auto next = std::move(answers.front());
        answers.pop_front();
        if (!next)
            return std::nullopt;
        return base::SecretString(*next);
    }
};

// Keys whose metadata has the Windows Hello shape, as the owner's agent makes them; the key
// itself is kept in this object, so only it can derive it again.
class HelloKeyDouble final : public vault::HardwareKeyOps {
  public:
    std::vector<std::string> reasons;
    std::optional<base::SecretBuffer> derive_answer;  // answered in place of the key

    base::Result<vault::CreatedHardwareKey> create(std::string_view reason) override {
        reasons.emplace_back(reason);
        auto key = base::random_secret(vault::kMasterKeySize);
        if (!key.ok())
            return key.error();
        key_ = *key;
        vault::CreatedHardwareKey out;
        out.metadata = metadata();
        out.key = std::move(*key);
        return out;
    }
    base::Result<base::SecretBuffer> derive(const vault::EnclaveMetadata& metadata, std::string_view reason) override {
        reasons.emplace_back(reason);
        if (derive_answer)
            return *derive_answer;
        if (!(metadata == this->metadata()) || key_.empty())
            return base::Error::other("Corsanth Hello failed");
        return key_;
    }

  private:
    static vault::EnclaveMetadata metadata() {
        const std::string blob =
            R"({"key_name":"corsanth.vault.0123456789abcdef0123456789abcdef","public_key":"UlNBMSBwdWJsaWM="})";
        return vault::EnclaveMetadata{2, base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(blob.data()),
                                                                       blob.size())),
                                      base::base64_encode(std::vector<std::uint8_t>(32, 7))};
    }
    base::SecretBuffer key_;
};

// A data folder of its own for one test.
class VaultFolder {
  public:
    VaultFolder() : vault_(vault::build_data_dir_paths(temp_.path() / "data")) {}

    vault::Vault& vault() { return vault_; }
    const std::filesystem::path& dir() const { return vault_.dir; }

    // A new vault with the passphrase, unlocked in this handle.
    void initialize(vault::HardwareKeyOps& keys, std::string_view passphrase = kPassphrase) {
        auto done = vault::initialize_vault(vault_, keys, passphrase, "test");
        if (!done.ok())
            throw std::runtime_error(done.error().message);
    }
    void initialize() { initialize(software_keys_); }

    std::vector<vault::AuditRecord> audit() const {
        auto records = vault::read_all_audit_records(vault_);
        if (!records.ok())
            throw std::runtime_error(records.error().message);
        return std::move(*records);
    }

  private:
    test::TempDir temp_{"ct-cli-test"};
    vault::Vault vault_;
    test::SoftwareKeyOps software_keys_;
};

// A stand-in for the helper that answers every connection: each one gets a scripted server
// of its own, which reads the first line and writes `reply` back. No server check.
class ReplyingServer {
  public:
    explicit ReplyingServer(std::string reply) : replies_{std::move(reply)} {}
    // One reply for each connection in turn, the last one for every later connection.
    explicit ReplyingServer(std::vector<std::string> replies) : replies_(std::move(replies)) {}

    platform::PipeConnector connector() {
        return [this] {
            std::lock_guard lock(mutex_);
            servers_.push_back(
                std::make_unique<test::ScriptedServer>(replies_[std::min(servers_.size(), replies_.size() - 1)]));
            return test::open_unverified(servers_.back()->path());
        };
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(servers_.size());
    }
    // The line the last connection sent (once its exchange is over).
    std::string last_request() {
        std::lock_guard lock(mutex_);
        if (servers_.empty())
            return {};
        std::string line = servers_.back()->received();
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }

  private:
    std::vector<std::string> replies_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<test::ScriptedServer>> servers_;
};

}  // namespace ct::cli::testing
