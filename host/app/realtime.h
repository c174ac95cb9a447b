// Whether this process may create threads with SCHED_FIFO scheduling, as
// the library's pumps are created, and how to tell a person to allow it.
#pragma once

#include <string>

namespace alsa_usb_host {

// 0 when a SCHED_FIFO thread at `priority` could be created, else the
// error (EPERM when the system refuses real-time scheduling).
int try_realtime_thread(int priority);

// One line: what was refused and how to allow it.
std::string realtime_refused_text(int priority, int error);

}  // namespace alsa_usb_host
