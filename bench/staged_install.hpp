// The whole-program benchmarks' staged install: the staged helper's fixture of the tests, used
// outside a test, made once per benchmark argument and kept (fixture_per_size.hpp).
#pragma once

#include <benchmark/benchmark.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "fixture_per_size.hpp"
#include "support/staged_helper.hpp"

namespace ct::bench {

// A failed step throws instead of failing a test.
class StagedInstall : public ct::test::StagedHelperTest {
  public:
    void TestBody() override {}
    ~StagedInstall() override { TearDown(); }

  protected:
    void require(bool done, const char* step) {
        if (!done || HasFailure() || IsSkipped())
            throw std::runtime_error(std::string("cannot ") + step);
    }
};

// The install made for this benchmark's argument, or none: the benchmark is then skipped
// with the reason (no root, no socket access lists, a step that failed).
template <typename Install>
Install* installed(benchmark::State& state) {
    if (auto reason = ct::test::staged_helper_unavailable_reason(true)) {
        state.SkipWithError(reason->c_str());
        return nullptr;
    }
    try {
        return &fixture_for<Install>(state);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

}  // namespace ct::bench
