#include "realtime.h"

#include <pthread.h>
#include <sched.h>

namespace support {

bool realtime_allowed() {
    pthread_attr_t rt;
    pthread_attr_init(&rt);
    pthread_attr_setinheritsched(&rt, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&rt, SCHED_FIFO);
    sched_param priority{};
    // The pumps' default priority: a limit that allows a lower one only
    // (RLIMIT_RTPRIO 50, say) still refuses the tests' pumps.
    priority.sched_priority = 89;
    pthread_attr_setschedparam(&rt, &priority);
    pthread_t thread{};
    const int err = pthread_create(&thread, &rt, [](void *) -> void * { return nullptr; }, nullptr);
    pthread_attr_destroy(&rt);
    if (err == 0) {
        pthread_join(thread, nullptr);
    }
    return err == 0;
}

}  // namespace support
