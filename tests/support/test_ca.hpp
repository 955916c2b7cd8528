// A throw-away certificate authority for TLS tests: a P-256 root and leaves for the names a
// test gives, made in memory when the test starts. Nothing is committed or written to the
// system, so no test can come to trust it by accident.
#pragma once

#include <string>
#include <vector>

namespace ct::test {

struct TestLeaf {
    std::string certificate_pem;
    std::string private_key_pem;
};

class TestCa {
  public:
    TestCa();  // aborts the test program when OpenSSL cannot make the key or certificate
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& certificate_pem() const noexcept { return certificate_pem_; }

    // "<subject hash>.0", the name OpenSSL looks this authority up by in a certificate folder.
    std::string hashed_file_name() const;

    // A server certificate for the DNS names (and "127.0.0.1" as an IP name, when listed),
    // signed by this authority, valid from an hour ago for a day.
    TestLeaf issue_leaf(const std::vector<std::string>& names) const;

  private:
    struct Keys;
    Keys* keys_;
    std::string certificate_pem_;
};

// The one authority of a test program, made on first use: a key generation is not free.
const TestCa& shared_test_ca();

}  // namespace ct::test
