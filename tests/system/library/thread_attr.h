// The attributes sysdrive's own threads are created with: the host's unit
// thread, the busy threads that take CPUs from the pumps, and the probe of
// whether real-time scheduling is allowed.
#pragma once

#include <pthread.h>

// Initialises attr for a thread at SCHED_FIFO `priority` (the creating
// thread's scheduling when it is 0), pinned to `cpu` unless it is negative.
// The caller destroys attr.
void init_thread_attr(pthread_attr_t &attr, int priority, int cpu = -1);
