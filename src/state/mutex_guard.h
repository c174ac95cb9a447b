// MutexGuard: holds a pthread mutex for the lifetime of a scope.
#pragma once

#include <pthread.h>

namespace alsa_usb {

class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t &mutex) : mutex_(mutex) { (void)pthread_mutex_lock(&mutex_); }
    ~MutexGuard() { (void)pthread_mutex_unlock(&mutex_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    pthread_mutex_t &mutex_;
};

}  // namespace alsa_usb
