// The openssl command line as a test peer: keys made when a test runs, and independent
// checks of what the project signed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace ct::test {

// Runs `openssl ARGS…` to its end.
ProgramResult openssl(const std::vector<std::string>& args);

// The PEM text of a new key: `openssl genpkey ARGS…` (fails the test when it fails).
std::string openssl_genpkey(const std::vector<std::string>& args);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::string read_text(const std::filesystem::path& path);

// A file of the source tree's test data, e.g. "tests/ct-base/data/rfc7515-rsa.pem".
std::string source_file(std::string_view relative);

// An ECDSA signature r || s (two halves of equal length) as the DER SEQUENCE that openssl
// verifies.
std::vector<std::uint8_t> ecdsa_der(std::span<const std::uint8_t> r_and_s);

}  // namespace ct::test
