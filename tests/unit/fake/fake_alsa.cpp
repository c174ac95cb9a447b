// The fake's registry: cards, injected faults, the call record, open PCMs.
#include <errno.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "fake_alsa.h"

namespace fake {

// Keeps the state behind a simulated sound system: tests describe cards and plan faults or delays,
// and open_pcm creates Pcm objects from those descriptions. Simulated calls pass through
// enter_pcm_call or enter_call, which record the call, wait out a delay and return an injected
// error if one is due. The registry owns the Pcm objects and keeps closed ones until forget,
// forget_closed or reset deletes them, so late use of a handle can be noticed. One lock guards the
// lists, while separate counters let calls skip it when no fault or delay is set.
CardSpec card(int number, std::string id, std::string longname, std::string pcm_id) {
    CardSpec card_spec;
    card_spec.number = number;
    card_spec.id = std::move(id);
    card_spec.longname = std::move(longname);
    DeviceSpec device;
    device.id = std::move(pcm_id);
    card_spec.devices.push_back(device);
    return card_spec;
}

Alsa &Alsa::get() {
    static Alsa alsa;
    return alsa;
}

Alsa::~Alsa() {
    // The clock thread ticks every PCM of this object.
    stop_realtime_clock();
    for (Pcm *pcm : pcms_) {
        delete pcm;
    }
}

void Alsa::reset() {
    // Stopped before lock_ is taken, because tick_all takes the same lock and a tick in progress
    // must be able to finish.
    stop_realtime_clock();
    SpinGuard guard(lock_);
    cards_.clear();
    faults_.clear();
    delays_.clear();
    fault_count_ = 0;
    delay_count_ = 0;
    calls_.clear();
    misuse_.clear();
    // Open PCMs are deleted as well, so no handle or Pcm pointer from before a reset may be used
    // after it.
    for (Pcm *pcm : pcms_) {
        delete pcm;
    }
    pcms_.clear();
    recording_ = true;
}

void Alsa::add_card(CardSpec card_spec) {
    SpinGuard guard(lock_);
    cards_.push_back(std::move(card_spec));
}

// nth = 0 fails every matching call; nth = 3 fails only the third one counted from now, as `seen`
// starts at 0.
void Alsa::fail(const std::string &call, int code, int nth) {
    SpinGuard guard(lock_);
    faults_.push_back(Fault{call, code, nth, 0});
    // Mirrors the list size so that injected() can return early without the lock.
    fault_count_ = faults_.size();
}

void Alsa::delay(const std::string &call, unsigned us) {
    SpinGuard guard(lock_);
    bool found = false;
    size_t active = 0;
    for (auto &[name, length] : delays_) {
        if (name == call) {
            length = us;
            found = true;
        }
        // Recounts the entries in effect. With a = 100 and b = 200, setting a to 0 keeps its entry
        // but leaves 1 active.
        active += length != 0 ? 1 : 0;
    }
    if (!found) {
        delays_.emplace_back(call, us);
        active += us != 0 ? 1 : 0;
    }
    delay_count_ = active;
}

void Alsa::wait_delay(const char *name) {
    if (delay_count_.load() == 0) {
        return;
    }
    unsigned us = 0;
    {
        // The length is copied out under the lock and the sleep happens after its release, so a
        // delayed call does not hold up other threads.
        SpinGuard guard(lock_);
        for (const auto &[call, length] : delays_) {
            us = call == name ? length : us;
        }
    }
    if (us != 0) {
        struct timespec ts {};
        // 1500000 us become 1 s and 500000000 ns; tv_nsec has to stay below one second.
        ts.tv_sec = static_cast<time_t>(us / 1000000);
        ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
        // An interrupted sleep writes the time left back into ts, so the loop sleeps only the
        // remainder. The error is the return value, not errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    }
}

std::vector<Call> Alsa::calls() const {
    SpinGuard guard(lock_);
    return calls_;
}

std::vector<std::string> Alsa::call_texts(const std::string &name_prefix) const {
    std::vector<std::string> texts;
    // Works on the copy that calls() returns, so the lock is not held while the texts are built.
    for (const Call &call : calls()) {
        if (call.name.compare(0, name_prefix.size(), name_prefix) == 0) {
            texts.push_back(call.text());
        }
    }
    return texts;
}

int Alsa::count(const std::string &name) const {
    int n = 0;
    for (const Call &call : calls()) {
        // Needs the exact name, unlike the prefix match of call_texts.
        n += call.name == name ? 1 : 0;
    }
    return n;
}

Pcm *Alsa::find(const std::string &name, snd_pcm_stream_t stream) const {
    SpinGuard guard(lock_);
    Pcm *found = nullptr;
    for (Pcm *pcm : pcms_) {
        if (pcm->name() == name && pcm->stream() == stream) {
            // pcms_ is in order of opening, so the last match wins; it may be a closed PCM.
            found = pcm;  // the latest one opened under this name
        }
    }
    return found;
}

std::vector<Pcm *> Alsa::pcms() const {
    SpinGuard guard(lock_);
    return pcms_;
}

void Alsa::forget_closed() {
    SpinGuard guard(lock_);
    std::vector<Pcm *> open;
    for (Pcm *pcm : pcms_) {
        if (pcm->closed()) {
            delete pcm;
        } else {
            open.push_back(pcm);
        }
    }
    pcms_ = open;
}

bool Alsa::forget(Pcm *pcm) {
    SpinGuard guard(lock_);
    for (auto it = pcms_.begin(); it != pcms_.end(); ++it) {
        if (*it == pcm) {
            // An open PCM is left alone; false therefore means either still open or not in the
            // registry.
            if (!pcm->closed()) {
                return false;
            }
            pcms_.erase(it);
            delete pcm;
            return true;
        }
    }
    return false;
}

void Alsa::tick_all() {
    // Holding the lock for the whole round keeps forget and reset from deleting a PCM during its
    // tick.
    SpinGuard guard(lock_);
    for (Pcm *pcm : pcms_) {
        pcm->clock_tick();
    }
}

int Alsa::open_pcm_count() const {
    int n = 0;
    for (Pcm *pcm : pcms()) {
        n += pcm->closed() ? 0 : 1;
    }
    return n;
}

std::vector<std::string> Alsa::misuse() const {
    SpinGuard guard(lock_);
    return misuse_;
}

void Alsa::note_misuse(const std::string &what) {
    SpinGuard guard(lock_);
    misuse_.push_back(what);
}

void Alsa::record(const char *name, std::string args) {
    if (!recording_.load()) {
        return;
    }
    SpinGuard guard(lock_);
    // Looked at again under the lock, since the flag may have changed while this thread waited;
    // the first look only saves taking the lock.
    if (recording_) {
        calls_.push_back(Call{name, std::move(args)});
    }
}

namespace {
// Counted per thread, so a thread can compare the value before and after a call without seeing
// faults fired elsewhere. It is not set back by reset().
thread_local unsigned fired_on_thread = 0;
}  // namespace

unsigned faults_fired_on_this_thread() { return fired_on_thread; }

int Alsa::injected(const char *name) {
    if (fault_count_.load() == 0) {
        return 0;
    }
    SpinGuard guard(lock_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        Fault &fault = *it;
        if (fault.call != name) {
            continue;
        }
        // Counts matching calls whether or not they fail. With nth = 2 the first call makes this 1
        // and passes, the second returns the code. A fault that fires ends the search, so later
        // entries for the same name do not count that call.
        ++fault.seen;
        if (fault.nth == 0 || fault.seen == fault.nth) {
            const int code = fault.code;
            if (fault.nth != 0) {
                faults_.erase(it);  // spent: long runs must not collect them
                fault_count_ = faults_.size();
            }
            ++fired_on_thread;
            return code;
        }
    }
    return 0;
}

Pcm *Alsa::open_pcm(const std::string &name, snd_pcm_stream_t stream, int mode, int *err) {
    int card_number = 0;
    int device_number = 0;
    char tail = 0;
    // The trailing %c catches extra text: "hw:1,0" converts 2 items, "hw:1,0x" 3 and "hw:1" only
    // 1.
    if (std::sscanf(name.c_str(), "hw:%d,%d%c", &card_number, &device_number, &tail) != 2) {
        *err = -ENOENT;
        return nullptr;
    }
    // Held until the new PCM is in the list, so two threads cannot both find the same device free.
    SpinGuard guard(lock_);
    for (const CardSpec &card_spec : cards_) {
        if (card_spec.number != card_number) {
            continue;
        }
        for (const DeviceSpec &device : card_spec.devices) {
            const bool playback = stream == SND_PCM_STREAM_PLAYBACK;
            if (device.number != device_number || !(playback ? device.has_playback : device.has_capture)) {
                continue;
            }
            for (Pcm *open : pcms_) {
                // Playback and capture of one device may be open together, and a closed PCM still
                // in the list does not block a new open.
                if (!open->closed() && open->name() == name && open->stream() == stream) {
                    *err = -EBUSY;
                    return nullptr;
                }
            }
            auto *pcm = new Pcm(name, stream, mode, playback ? device.playback : device.capture);
            pcms_.push_back(pcm);
            *err = 0;
            return pcm;
        }
    }
    *err = -ENOENT;
    return nullptr;
}

int enter_pcm_call(const char *name, snd_pcm_t *handle, const std::string &args) {
    Alsa &alsa = Alsa::get();
    Pcm *pcm = handle == nullptr ? nullptr : Pcm::of(handle);
    const std::string label = pcm == nullptr ? "(null)" : pcm->label();
    // Recorded before any check, so calls that are refused appear in the record too.
    alsa.record(name, args.empty() ? label : label + " " + args);
    if (pcm == nullptr) {
        alsa.note_misuse(std::string(name) + " on a null PCM");
        return -EINVAL;
    }
    // Misuse returns ahead of the delay and the faults, so a bad call does not use up a fault
    // counted by nth.
    if (pcm->closed()) {
        alsa.note_misuse(std::string(name) + " on closed " + label);
        return -EBADFD;
    }
    alsa.wait_delay(name);
    if (const int code = alsa.injected(name)) {
        return code;
    }
    // Faults set on the single PCM are asked last; one from the registry takes precedence.
    return pcm->injected(name);
}

int enter_call(const char *name, const std::string &args) {
    Alsa &alsa = Alsa::get();
    alsa.record(name, args);
    alsa.wait_delay(name);
    return alsa.injected(name);
}

}  // namespace fake
