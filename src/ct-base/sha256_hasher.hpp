// SHA-256 of many short inputs one after another, as a hash chain is checked: the algorithm
// and the digest context are set up once, where the one-shot crypto::sha256 sets up both for
// every input (most of its cost on an input of a few blocks).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ct::base::crypto {

class Sha256Hasher {
  public:
    Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    ~Sha256Hasher();

    // The lowercase hexadecimal SHA-256 of `first` followed by `second`.
    std::string hex_of(std::string_view first, std::string_view second);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace ct::base::crypto
