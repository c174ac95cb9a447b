// pthread_cancel and pthread_join as the library sees them in the tests
// that link fake_threads.cpp: both go to the C library, every join is
// recorded, and a test can make the cancel of one thread fail as a C
// library before glibc 2.34 does for a thread that has already ended.
#pragma once

#include <pthread.h>

namespace fake {

// The next cancel requests of `thread` return `err` without cancelling.
void fail_cancel_of(pthread_t thread, int err);
// Whether pthread_join was called for `thread` since the last reset.
bool joined(pthread_t thread);
void reset_threads();

}  // namespace fake
