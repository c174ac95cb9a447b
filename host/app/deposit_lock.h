// DepositLock: in loopback, where in its period the host's turn comes.
//
// A loopback copies what the capture pump puts into SSR to SSW, where the
// playback pump takes it.  Both pumps run on the one device clock; the
// host's own clock only decides the moment of the copy.  A turn that comes
// just before the capture pump's deposit finds SSR empty and copies the
// period one turn late, so the copy and the deposit must not jitter across
// each other.  The turn is therefore held just after the deposit: each turn
// that finds the deposit already there moves the host's clock a little
// earlier, and one that finds SSR still empty looks again every kLookNs
// until the deposit is there, copies it and moves the clock to that moment
// and kMarginNs more.  The clock then hunts within kMarginNs after the
// deposit, one look more every kMarginNs / kCreepNs turns.  While the phase
// is not yet found the steps are kAcquireStepNs, so that a deposit anywhere
// in the period is found within about ten turns.
//
// A device that stops delivering (unplugged, stopped by an xrun) must not
// turn every turn into a period of looks: after kMissedTurnsToIdle turns
// whose looks found nothing the turns stop looking and run on the host's
// clock, and the first turn that finds a deposit again acquires anew.
//
// The arithmetic alone, on times it is given: no clock and no I/O, so that a
// test drives it with a simulated device.  Shifts are in nanoseconds,
// positive later, to be applied to the turn clock.
#pragma once

#include <cstdint>

namespace alsa_usb_host {

class DepositLock {
public:
    // A look again for the deposit: the playback pump's own 1 ms.
    static constexpr int64_t kLookNs = 1'000'000;
    // After a turn had to look: the next turns this much after the look that
    // found the deposit.  With kCreepNs one turn in a hundred looks once more
    // (a wakeup of the host's thread), the copy stays within 2 ms after the
    // deposit, and a timer tick's beat (snd-aloop's deposits 8 and 12 ms apart)
    // costs no more looks.
    static constexpr int64_t kMarginNs = 1'000'000;
    // Per turn towards the deposit once found: follows a device up to 1000
    // ppm fast (a slow one makes turns look and steps them later).  A device
    // faster still only leaves the copy later after its deposit.
    static constexpr int64_t kCreepNs = 10'000;
    // Per turn while the phase is not found: a deposit anywhere in the period
    // is found within ten turns.
    static constexpr int64_t kAcquireStepNs = 1'000'000;
    static constexpr int kMissedTurnsToIdle = 2;

    enum class State { kAcquiring, kLocked, kIdle };

    // A turn found the deposit in SSR when it woke: it copies at once; the
    // shift moves the next turns closer to the deposit.
    int64_t found_at_turn();
    // The turn had to look again; the look `late_ns` after the turn's due
    // time found the deposit: the shift puts the next turns kMarginNs after
    // that look.
    int64_t found_after(int64_t late_ns);
    // The turn looked for a whole period and found no deposit.
    void missed();
    // Whether a turn that finds no deposit looks again (not while idle).
    bool looking() const { return state_ != State::kIdle; }
    State state() const { return state_; }
    // After a reconnect: the phase is found anew.
    void restart();

    // Turns that had to look again for the deposit.
    uint64_t late_turns() const { return late_turns_; }

private:
    State state_ = State::kAcquiring;
    int missed_ = 0;
    uint64_t late_turns_ = 0;
};

}  // namespace alsa_usb_host
