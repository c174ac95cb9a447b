// Whether this process may create threads with SCHED_FIFO scheduling, as
// the library's pumps are created, and how to tell a person to allow it;
// and the real-time priority of the host's own turn loop.
#pragma once

#include <string>

namespace alsa_usb_host {

// 0 when a SCHED_FIFO thread at `priority` could be created, else the
// error (EPERM when the system refuses real-time scheduling).
int try_realtime_thread(int priority);

// One line: what was refused and how to allow it.
std::string realtime_refused_text(int priority, int error);

// The SCHED_FIFO priority of the host's turn loop when the pumps run at
// `pump_priority`: below the pumps, as engines are told to run the thread
// that feeds SSW and drains SSR (70, or one below pumps at 70 or less), so
// that the loop keeps its cadence against ordinary threads yet never holds
// up a pump.  0 when the pumps are at 1 and nothing is below them.
int turn_priority(int pump_priority);

// One line: the host's turns run at normal priority, and why.
std::string turn_priority_refused_text(int priority, int error);

// Puts the calling thread on SCHED_FIFO at a priority for its lifetime and
// gives it back its own scheduling afterwards.
class ThreadPriority {
public:
    // priority 0: stays as it is, error() EINVAL.
    explicit ThreadPriority(int priority);
    ~ThreadPriority();
    ThreadPriority(const ThreadPriority &) = delete;
    ThreadPriority &operator=(const ThreadPriority &) = delete;

    // 0 when the thread runs SCHED_FIFO, else why not (EPERM: refused).
    int error() const { return error_; }

private:
    int old_policy_ = 0;
    int old_priority_ = 0;
    int error_;
};

}  // namespace alsa_usb_host
