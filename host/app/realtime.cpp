// A trial SCHED_FIFO thread created with the same attributes the library
// gives its pumps (explicit scheduling, the priority, a 128 KiB stack).
#include "app/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "alsa_usb.h"

namespace alsa_usb_host {
namespace {

void *nothing(void *) { return nullptr; }

}  // namespace

int try_realtime_thread(int priority) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return EAGAIN;
    }
    sched_param param{};
    param.sched_priority = priority;
    // Without explicit scheduling the new thread would inherit the caller's policy, and the trial
    // would say nothing about SCHED_FIFO.
    int err = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (err == 0) {
        err = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    }
    // The policy is set first because the priority is checked against it: 89 is out of range under
    // the default SCHED_OTHER.
    if (err == 0) {
        err = pthread_attr_setschedparam(&attr, &param);
    }
    if (err == 0) {
        err = pthread_attr_setstacksize(&attr, PUMP_STACK_SIZE);
    }
    pthread_t thread{};
    if (err == 0) {
        // Permission is tested here, as the attribute calls only fill in a structure. The error
        // comes back as the return value, not in errno.
        err = pthread_create(&thread, &attr, nothing, nullptr);
        if (err == 0) {
            (void)pthread_join(thread, nullptr);
        }
    }
    (void)pthread_attr_destroy(&attr);
    return err;
}

std::string realtime_refused_text(int priority, int error) {
    rlimit limit{};
    std::string allowed = "?";
    // The soft limit is the one shown; the question mark stays if it cannot be read.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0) {
        allowed = limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
    }
    return "real-time scheduling refused (SCHED_FIFO priority " + std::to_string(priority) + ": " +
           std::strerror(error) + "; RLIMIT_RTPRIO is " + allowed +
           "): run as root, or raise the limit with `ulimit -r " + std::to_string(priority) +
           "` (or in /etc/security/limits.conf), or ask for a lower --priority";
}

int turn_priority(int pump_priority) {
    constexpr int kTurnPriority = 70;
    // Pumps at 89 give 70, at 70 give 69, and at 1 give 0, which ThreadPriority turns down without
    // a system call.
    return pump_priority > kTurnPriority ? kTurnPriority : pump_priority - 1;
}

std::string turn_priority_refused_text(int priority, int error) {
    // No call was made in this case, so the error is left out of the text.
    if (priority <= 0) {
        return "alsa-usb-host: the host's turns run at normal priority: the pumps are at SCHED_FIFO 1 and nothing "
               "is below them; its late turns show in the status line";
    }
    return "alsa-usb-host: the host's turns run at normal priority: SCHED_FIFO " + std::to_string(priority) +
           " was refused (" + std::strerror(error) + "); its late turns show in the status line";
}

ThreadPriority::ThreadPriority(int priority) : error_(priority > 0 ? 0 : EINVAL) {
    sched_param old{};
    if (error_ == 0) {
        // The old scheduling is saved before the change, for the destructor to put back.
        error_ = pthread_getschedparam(pthread_self(), &old_policy_, &old);
        old_priority_ = old.sched_priority;
    }
    if (error_ == 0) {
        sched_param wanted{};
        wanted.sched_priority = priority;
        error_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted);
    }
}

ThreadPriority::~ThreadPriority() {
    // Any error means the thread was never changed. The restore acts on the calling thread, so the
    // object must be destroyed on the thread that made it.
    if (error_ == 0) {
        sched_param old{};
        old.sched_priority = old_priority_;
        (void)pthread_setschedparam(pthread_self(), old_policy_, &old);
    }
}

}  // namespace alsa_usb_host
