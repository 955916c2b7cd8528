// What the commands read from and write to: standard output and error, standard input, the
// hidden console input and the secret dialog. The program uses the process's own streams;
// tests hand the commands a scripted console.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::cli {

// A command's failure: one text, which the program prints after "corsanth: ".
inline base::Error command_error(std::string_view text) { return base::Error::other(std::string(text)); }

class Console {
  public:
    virtual ~Console() = default;

    // Standard output; the error when the stream refused the text (the remote commands
    // turn it into their error).
    virtual base::Status write_out(std::string_view text) = 0;
    // Standard error, likewise.
    virtual base::Status write_err(std::string_view text) = 0;
    void err(std::string_view text) { (void)write_err(text); }
    // Standard output for the local commands, which have nowhere left to report a refusal.
    void out(std::string_view text) { (void)write_out(text); }

    virtual bool stdin_is_console() const = 0;
    virtual bool stdout_is_console() const = 0;

    // Standard input to its end; an error when a read fails.
    virtual base::Result<base::SecretString> read_standard_input() = 0;

    // One line of standard input without its line ending, waited for at most `limit`.
    // Nothing when the time runs out, the input ends before a line or the read fails; after a
    // time-out the read goes on in the background and its line is dropped.
    virtual std::optional<std::string> read_line_within(std::chrono::milliseconds limit) = 0;

    // Hidden console input: the prompt shown and one line read without echo on the
    // terminal. Nothing when there is no terminal or the entry fails.
    virtual std::optional<base::SecretString> read_hidden(std::string_view prompt) = 0;

    // The secret dialog (Corsanth's own caption and warning around `prompt`). Nothing when
    // it cannot be shown or the owner cancels.
    virtual std::optional<base::SecretString> secret_dialog(std::string_view prompt) = 0;
};

// The process's standard streams, the terminal (/dev/tty) for hidden input, and the
// command line's dialogs (terminal first).
class SystemConsole final : public Console {
  public:
    base::Status write_out(std::string_view text) override;
    base::Status write_err(std::string_view text) override;
    bool stdin_is_console() const override;
    bool stdout_is_console() const override;
    base::Result<base::SecretString> read_standard_input() override;
    std::optional<std::string> read_line_within(std::chrono::milliseconds limit) override;
    std::optional<base::SecretString> read_hidden(std::string_view prompt) override;
    std::optional<base::SecretString> secret_dialog(std::string_view prompt) override;
};

// Texts that came from outside (names an AI session set, a folder's name) as they go to
// standard output: escaped for a terminal, where they could carry escape sequences, each
// line feed included; byte for byte for a pipe or file.
class OutputText {
  public:
    explicit OutputText(const Console& console) : terminal_(console.stdout_is_console()) {}
    std::string operator()(std::string_view text) const;

  private:
    bool terminal_;
};

// A secret the owner types: hidden console input when standard input is a console,
// otherwise the secret dialog (never a standard-input pipe).
std::optional<base::SecretString> ask_secret(Console& console, std::string_view prompt);

}  // namespace ct::cli
