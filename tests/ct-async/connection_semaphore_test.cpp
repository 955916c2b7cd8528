/*
 * Drains a two-permit semaphore and refills it, checking that a permit gives its slot back once,
 * whether it is moved, released twice or destroyed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ct-async/connection_semaphore.hpp"

namespace ct::async {
namespace {

TEST(ConnectionSemaphore, HandsOutAtMostItsPermitsAndTakesEachBackOnce) {
    auto semaphore = ConnectionSemaphore::create(2);
    std::vector<ConnectionPermit> held;
    held.push_back(*semaphore->try_acquire());
    held.push_back(*semaphore->try_acquire());
    EXPECT_FALSE(semaphore->try_acquire().has_value());

    ConnectionPermit moved = std::move(held.back());
    held.pop_back();  // the moved-from permit gives nothing back
    EXPECT_EQ(semaphore->available(), 0u);
    moved.release();
    // The permit was already given back above, so this repeat leaves the count at 1.
    moved.release();
    EXPECT_EQ(semaphore->available(), 1u);
    held.clear();
    EXPECT_EQ(semaphore->available(), 2u);
}

}  // namespace
}  // namespace ct::async
