// usleep as the library sees it in the unit tests: every call is recorded
// with its thread and length, then really sleeps (so it stays a
// cancellation point and a pump really waits), scaled when a test asks.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstdint>

namespace fake {

void reset_sleeps();
// Number of usleep(us) calls, by any thread or by one thread.
uint64_t sleeps(useconds_t us);
uint64_t sleeps_of(pthread_t thread, useconds_t us);
uint64_t all_sleeps();
// Percentage of each requested sleep that really passes (default 100).
void set_sleep_scale(unsigned percent);

}  // namespace fake
