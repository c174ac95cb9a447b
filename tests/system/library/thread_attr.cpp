// init_thread_attr (see thread_attr.h).
#include "thread_attr.h"

#include <sched.h>

#include <cstddef>

void init_thread_attr(pthread_attr_t &attr, int priority, int cpu) {
    (void)pthread_attr_init(&attr);
    // A new thread takes its creator's scheduling by default, so without PTHREAD_EXPLICIT_SCHED
    // the policy and priority set here would be ignored.
    if (priority > 0) {
        sched_param param{};
        param.sched_priority = priority;
        (void)pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        (void)pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        (void)pthread_attr_setschedparam(&attr, &param);
    }
    if (cpu >= 0) {
        cpu_set_t set;
        // The set starts uninitialised, so without clearing it stray bits could allow other CPUs
        // too.
        CPU_ZERO(&set);
        CPU_SET(static_cast<std::size_t>(cpu), &set);
        (void)pthread_attr_setaffinity_np(&attr, sizeof set, &set);
    }
}
