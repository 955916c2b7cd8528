// Recovery passphrases at and beyond both ends of the allowed length, in bytes of UTF-8.
#pragma once

#include <string>
#include <vector>

namespace ct::vault::testing {

struct PassphraseCase {
    std::string name;
    std::string passphrase;
    bool accepted;
};

inline std::vector<PassphraseCase> passphrase_length_cases() {
    return {
        {"11 bytes", std::string(11, 'p'), false},
        {"1025 bytes", std::string(1025, 'p'), false},
        {"four Chinese characters, 12 bytes", "正确马钉", true},
        {"1024 bytes", std::string(1024, 'p'), true},
    };
}

}  // namespace ct::vault::testing
