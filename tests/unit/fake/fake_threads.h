// pthread_create, pthread_cancel and pthread_join as the library sees them
// in the tests that link fake_threads.cpp: all go to the C library, every
// join is recorded, a test can make the cancel of one thread fail as a C
// library before glibc 2.34 does for a thread that has already ended, make
// creations fail, and read what each created thread found at its start.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <vector>

namespace fake {

// The next cancel requests of `thread` return `err` without cancelling.
void fail_cancel_of(pthread_t thread, int err);
// Whether pthread_join was called for `thread` since the last reset.
bool joined(pthread_t thread);
void reset_threads();

// The next `count` pthread_create calls return `err` and create nothing.
void fail_next_creates(int err, int count = 1);

// A thread created since the last reset, as it found itself at its start
// (pthread_getattr_np, sched_getaffinity) and, once its start routine has
// returned, its name and how deep its start routine used the stack below
// the thread's first frame (not counting the thread-local storage and the
// thread's record at the top): that part is painted, and the deepest byte
// that changed counts.
struct CreatedThread {
    bool started = false;
    std::size_t stack_size = 0;
    cpu_set_t cpus{};
    bool returned = false;
    std::size_t stack_used = 0;
    char name[16] = {};  // its name when its start routine returned
};
std::vector<CreatedThread> created_threads();

}  // namespace fake
