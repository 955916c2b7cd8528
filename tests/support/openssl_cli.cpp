/*
 * Runs the openssl program for tests and converts between files, byte strings and the forms it
 * reads. Key making goes through the general runner, the byte-span writer goes through the text
 * one, and the signature conversion builds two DER integers and wraps them in a sequence.
 */
#include "support/openssl_cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ct::test {

ProgramResult openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

std::string openssl_genpkey(const std::vector<std::string>& args) {
    std::vector<std::string> all{"genpkey"};
    all.insert(all.end(), args.begin(), args.end());
    const ProgramResult made = openssl(all);
    // A function that returns a value cannot use ASSERT, so after a failure the caller still gets
    // whatever was printed.
    EXPECT_EQ(made.exit_code(), 0) << made.err;
    return made.out;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    write_bytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A file that cannot be opened reads as empty text, with no failure reported here.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string source_file(std::string_view relative) {
    return read_text(std::filesystem::path(CT_SOURCE_DIR) / relative);
}

namespace {

std::vector<std::uint8_t> der_integer(std::span<const std::uint8_t> magnitude) {
    std::size_t i = 0;
    // DER wants the shortest form, so leading zeros go, but the last byte stays: 00 00 remains 00.
    while (i + 1 < magnitude.size() && magnitude[i] == 0)
        ++i;
    std::vector<std::uint8_t> body(magnitude.begin() + static_cast<std::ptrdiff_t>(i), magnitude.end());
    // DER integers are signed. A set top bit would read as negative, so 80 is written as 02 02 00
    // 80.
    if (body.empty() || body[0] & 0x80)
        body.insert(body.begin(), 0);
    // Sized once and copied into: GCC 12 at -O3 reports a false -Warray-bounds for an insert
    // at the end of a two-byte vector.
    std::vector<std::uint8_t> out(2 + body.size());
    out[0] = 0x02;
    out[1] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), out.begin() + 2);
    return out;
}

}  // namespace

std::vector<std::uint8_t> ecdsa_der(std::span<const std::uint8_t> r_and_s) {
    const std::size_t half = r_and_s.size() / 2;
    std::vector<std::uint8_t> body = der_integer(r_and_s.first(half));
    const std::vector<std::uint8_t> s = der_integer(r_and_s.subspan(half));
    body.insert(body.end(), s.begin(), s.end());
    std::vector<std::uint8_t> out{0x30};
    // One length byte is enough below 0x80, and 0x81 announces a length from 128 to 255. Two
    // 32-byte halves give at most 2 * (2 + 33) = 70, the short form.
    if (body.size() >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace ct::test
