// What a process keeps for bursts of blocking work and gives back once they are over.
#pragma once

namespace ct::async {

// `release` runs on a lane thread each time a blocking lane has had nothing to do for
// `BlockingLane::kIdleTrimDelay` after some work, just before the trim that gives freed heap
// memory back: what the process keeps from one job to the next of a burst (a vault save's
// buffers) is let go there. Process-wide; null takes it away.
void set_lane_idle_release(void (*release)() noexcept);

}  // namespace ct::async
