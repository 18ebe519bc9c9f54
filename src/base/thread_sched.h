// How the scheduler is asked to treat a thread of ours.
#pragma once

#include <chrono>

namespace dirserve {

// Asks the kernel to give the calling thread a short time slice under the
// usual policy, keeping its nice value. A thread that sleeps most of the
// time and runs briefly when woken (a loop answering short requests) is then
// picked sooner after its wake-up than threads that use their CPU for long
// (body senders, the clients beside it): its share of the CPU is the same,
// only its wait is shorter. A hint only: false when the kernel refused it
// or does not have it, and the thread runs on as it was.
bool askShortSlice(std::chrono::microseconds slice);

} // namespace dirserve
