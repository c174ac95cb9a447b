// The loopback turn's phase against the capture pump's deposits.
#include "app/deposit_lock.h"

namespace alsa_usb_host {

int64_t DepositLock::found_at_turn() {
    missed_ = 0;
    if (state_ == State::kLocked) {
        return -kCreepNs;
    }
    // Acquiring, or back from idle: the deposit came somewhere before this
    // turn; step towards it until a turn has to wait for it.
    state_ = State::kAcquiring;
    return -kAcquireStepNs;
}

int64_t DepositLock::found_after(int64_t late_ns) {
    missed_ = 0;
    ++late_turns_;
    state_ = State::kLocked;
    return late_ns + kMarginNs;
}

void DepositLock::missed() {
    if (++missed_ >= kMissedTurnsToIdle) {
        state_ = State::kIdle;
    }
}

void DepositLock::restart() {
    state_ = State::kAcquiring;
    missed_ = 0;
}

}  // namespace alsa_usb_host
