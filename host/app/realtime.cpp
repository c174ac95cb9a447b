// A trial SCHED_FIFO thread created with the same attributes the library
// gives its pumps (explicit scheduling, the priority, a 128 KiB stack).
#include "app/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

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
    int err = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (err == 0) {
        err = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    }
    if (err == 0) {
        err = pthread_attr_setschedparam(&attr, &param);
    }
    if (err == 0) {
        err = pthread_attr_setstacksize(&attr, PUMP_STACK_SIZE);
    }
    pthread_t thread{};
    if (err == 0) {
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
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0) {
        allowed = limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
    }
    return "real-time scheduling refused (SCHED_FIFO priority " + std::to_string(priority) + ": " +
           std::strerror(error) + "; RLIMIT_RTPRIO is " + allowed +
           "): run as root, or raise the limit with `ulimit -r " + std::to_string(priority) +
           "` (or in /etc/security/limits.conf), or ask for a lower --priority";
}

}  // namespace alsa_usb_host
