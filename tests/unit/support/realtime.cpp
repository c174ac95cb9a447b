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
    priority.sched_priority = 1;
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
