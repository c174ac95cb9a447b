// The ring of pump lines and the thread that writes them (see pump_lines.h).
//
// The ring is a bounded multi-producer queue of fixed line slots: each slot
// carries a sequence number that says whether it is free for the producer
// holding ticket n (seq == n) or filled for the writer (seq == n + 1).  A
// producer claims a ticket with one compare-and-swap and never waits: a
// ring that is full drops the line and counts it.  Tickets are handed out
// in order, and the single writer takes them in order, so the lines of any
// one thread come out in the order it queued them.
//
// The writer is started and stopped under lines_lock by connect and close;
// the pumps never take that lock.  It is an ordinary thread with every
// signal blocked, so that it neither competes with the real-time pumps nor
// receives the host's signals, on a small stack of its own (a default
// stack is RLIMIT_STACK, 8 MiB, all of it locked after mlockall), and on
// the CPUs of the process's main thread rather than those of the thread
// that connects: an engine that pins its control thread to an isolated
// real-time core keeps the writer off it.  In a child after fork it does
// not exist: the child starts afresh.  Unloading the library stops it.
#include "stream/pump_lines.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "state/mutex_guard.h"
#include "stream/timing.h"

namespace alsa_usb {
namespace {

constexpr size_t kSlots = 64;        // a burst of every pump of four units, with room to spare
constexpr size_t kLineBytes = 128;   // the longest pump line is under 80 characters
static_assert((kSlots & (kSlots - 1)) == 0, "tickets map to slots by masking");

struct Slot {
    std::atomic<size_t> seq{0};
    char text[kLineBytes];
};

Slot slots[kSlots];
std::atomic<size_t> next_ticket{0};   // the producers' claim
std::atomic<size_t> next_written{0};  // the writer's position; read by flushes
std::atomic<unsigned> dropped{0};
std::atomic<bool> accepting{false};   // the writer runs: queue instead of printing
std::atomic<bool> stopping{false};
sem_t wake;

// Guards everything below, and the start and stop of the writer.
pthread_mutex_t lines_lock = PTHREAD_MUTEX_INITIALIZER;
bool initialised = false;
int users = 0;
bool running = false;
pthread_t writer{};

bool reached(size_t position, size_t target) {
    return static_cast<std::ptrdiff_t>(position - target) >= 0;  // tickets wrap on 32-bit targets
}

void reset_ring() {
    for (size_t i = 0; i < kSlots; ++i) {
        slots[i].seq.store(i, std::memory_order_relaxed);
    }
    next_ticket.store(0, std::memory_order_relaxed);
    next_written.store(0, std::memory_order_relaxed);
    dropped.store(0, std::memory_order_relaxed);
}

// Claims the next free slot for `ticket`; null when the ring is full.
Slot *claim_slot(size_t &ticket) {
    ticket = next_ticket.load(std::memory_order_relaxed);
    for (;;) {
        Slot *slot = &slots[ticket & (kSlots - 1)];
        const size_t seq = slot->seq.load(std::memory_order_acquire);
        const auto lag = static_cast<std::ptrdiff_t>(seq - ticket);
        if (lag == 0) {
            if (next_ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed)) {
                return slot;
            }
        } else if (lag < 0) {
            return nullptr;  // the writer has not taken this slot's last line yet
        } else {
            ticket = next_ticket.load(std::memory_order_relaxed);
        }
    }
}

// Writes every line that is complete, in ticket order, then the count of
// lines that found the ring full.
void write_queued() {
    size_t position = next_written.load(std::memory_order_relaxed);
    for (;;) {
        Slot &slot = slots[position & (kSlots - 1)];
        if (slot.seq.load(std::memory_order_acquire) != position + 1) {
            break;  // empty, or its producer is still formatting it
        }
        (void)std::fputs(slot.text, stdout);
        slot.seq.store(position + kSlots, std::memory_order_release);
        ++position;
        next_written.store(position, std::memory_order_release);
    }
    if (const unsigned lost = dropped.exchange(0, std::memory_order_relaxed); lost != 0) {
        std::printf("libalsa-usb: %u lines of the pumps dropped: standard output did not keep up\n", lost);
    }
}

void *writer_main(void *) {
    (void)prctl(PR_SET_NAME, "ALSAUsbLines", 0, 0, 0);
    for (;;) {
        while (sem_wait(&wake) != 0 && errno == EINTR) {
        }
        write_queued();
        if (stopping.load(std::memory_order_acquire)) {
            write_queued();
            return nullptr;
        }
    }
}

// With lines_lock held.  Creates the writer as an ordinary thread whatever
// the scheduling of the calling thread, with every signal blocked; returns
// 0 or the first error.
int start_writer() {
    pthread_attr_t ordinary;
    if (const int err = pthread_attr_init(&ordinary); err != 0) {
        return err;
    }
    sched_param priority{};
    priority.sched_priority = 0;
    int err = pthread_attr_setinheritsched(&ordinary, PTHREAD_EXPLICIT_SCHED);
    if (err == 0) {
        err = pthread_attr_setschedpolicy(&ordinary, SCHED_OTHER);
    }
    if (err == 0) {
        err = pthread_attr_setschedparam(&ordinary, &priority);
    }
    if (err == 0) {
        err = pthread_attr_setstacksize(&ordinary, writer_stack_size());
    }
    // The main thread's CPUs; when they cannot be read (the main thread has
    // ended) the writer keeps the caller's.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (err == 0 && sched_getaffinity(getpid(), sizeof cpus, &cpus) == 0) {
        err = pthread_attr_setaffinity_np(&ordinary, sizeof cpus, &cpus);
    }
    if (err == 0) {
        sigset_t all;
        sigset_t before;
        (void)sigfillset(&all);
        (void)pthread_sigmask(SIG_SETMASK, &all, &before);
        reset_ring();
        stopping.store(false, std::memory_order_relaxed);
        err = pthread_create(&writer, &ordinary, writer_main, nullptr);
        (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    (void)pthread_attr_destroy(&ordinary);
    running = err == 0;
    accepting.store(running, std::memory_order_release);
    return err;
}

// With lines_lock held: lets the writer write what is queued and end.
void stop_writer() {
    accepting.store(false, std::memory_order_release);
    stopping.store(true, std::memory_order_release);
    (void)sem_post(&wake);
    (void)pthread_join(writer, nullptr);
    running = false;
}

// In the child of a fork only the forking thread exists: no writer, and
// lines_lock may have been held by a thread that is gone.
void forget_writer_in_child() {
    lines_lock = PTHREAD_MUTEX_INITIALIZER;
    users = 0;
    running = false;
    accepting.store(false, std::memory_order_relaxed);
    stopping.store(false, std::memory_order_relaxed);
    (void)sem_init(&wake, 0, 0);
}

// With lines_lock held.
void initialise_once() {
    if (!initialised) {
        (void)sem_init(&wake, 0, 0);
        (void)pthread_atfork(nullptr, nullptr, forget_writer_in_child);
        initialised = true;
    }
}

// Unloading the library (dlclose, or the end of the process) with a unit
// still connected: the writer's code is about to go away.
__attribute__((destructor)) void stop_at_unload() {
    MutexGuard guard(lines_lock);
    if (running) {
        stop_writer();
    }
}

}  // namespace

void pump_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    size_t ticket = 0;
    if (!accepting.load(std::memory_order_acquire)) {
        (void)std::vprintf(format, args);
    } else if (Slot *slot = claim_slot(ticket)) {
        (void)std::vsnprintf(slot->text, kLineBytes, format, args);
        slot->seq.store(ticket + 1, std::memory_order_release);
        (void)sem_post(&wake);
    } else {
        dropped.fetch_add(1, std::memory_order_relaxed);
        (void)sem_post(&wake);
    }
    va_end(args);
}

void pump_puts(const char *line) { pump_printf("%s\n", line); }

size_t writer_stack_size() {
    const long minimum = sysconf(_SC_THREAD_STACK_MIN);
    return std::max(kWriterStackSize, std::max(static_cast<size_t>(PTHREAD_STACK_MIN),
                                               minimum > 0 ? static_cast<size_t>(minimum) : 0));
}

int pump_lines_acquire() {
    MutexGuard guard(lines_lock);
    initialise_once();
    if (!running) {
        if (const int err = start_writer(); err != 0) {
            return err;
        }
    }
    ++users;
    return 0;
}

namespace {

// With lines_lock held, so that the writer cannot stop meanwhile.
void flush_locked() {
    if (!running) {
        return;
    }
    const size_t target = next_ticket.load(std::memory_order_acquire);
    (void)sem_post(&wake);
    while (!reached(next_written.load(std::memory_order_acquire), target)) {
        const struct timespec step {0, static_cast<long>(kFlushPollUs) * 1000};
        (void)nanosleep(&step, nullptr);
    }
}

}  // namespace

void pump_lines_flush() {
    MutexGuard guard(lines_lock);
    flush_locked();
}

void pump_lines_release() {
    MutexGuard guard(lines_lock);
    if (users > 0) {
        --users;
    }
    // Every line queued before this call is out before close goes on, as
    // when the pumps printed themselves.
    flush_locked();
    if (running && users == 0) {
        stop_writer();
    }
}

}  // namespace alsa_usb
