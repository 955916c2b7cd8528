// One fixture per benchmark argument (the size it is made for), made on first use and kept
// until the program ends: making one (a vault of 10,000 credentials, a proxy with its TLS
// stubs) costs far more than the runs that use it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace ct::bench {

template <typename Fixture>
Fixture& fixture_for(const benchmark::State& state) {
    static std::map<std::int64_t, std::unique_ptr<Fixture>> made;
    auto& slot = made[state.range(0)];
    if (!slot)
        slot = std::make_unique<Fixture>(static_cast<std::size_t>(state.range(0)));
    return *slot;
}

}  // namespace ct::bench
