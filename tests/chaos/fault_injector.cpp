// The fault injector thread (see fault_injector.h).
#include "fault_injector.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <thread>

#include "chaos.h"
#include "unit_model.h"

namespace chaos {
namespace {

std::thread injector;
std::atomic<const char *> lasting_fault{"none"};

// A fault that lasts: undone on the same cycle's PCM when its time is up.
struct Episode {
    int unit = -1;
    uint64_t cycle = 0;
    uint64_t until_ns = 0;
    enum Kind { kNone, kStuck, kStartFails, kXrunStorm } kind = kNone;
    bool playback = false;
};

// Runs `act` on the unit's current PCM of one direction, if the unit has
// this cycle's PCMs published; `may_end` is recorded before the fault.
// With `spare_owner_start_fault`, not on a cycle whose capture start the
// owner made fail for good (undoing this fault would undo the owner's too).
template <typename F>
bool on_pcm(Counter kind, int unit, bool playback, uint32_t may_end, bool write_fault, uint64_t *cycle, F &&act,
            bool spare_owner_start_fault = false) {
    UnitShared &u = shared(unit);
    std::lock_guard<std::mutex> guard(u.pcm_mutex);
    fake::Pcm *pcm = playback ? u.play : u.cap;
    if (pcm == nullptr || (cycle != nullptr && *cycle != 0 && *cycle != u.cycle) ||
        (spare_owner_start_fault && u.owner_start_fault)) {
        return false;
    }
    u.may_end |= may_end;
    u.write_fault = u.write_fault || write_fault;
    act(*pcm);
    if (cycle != nullptr) {
        *cycle = u.cycle;
    }
    if (kind != kCounterCount) {  // kCounterCount: the second half of a fault already counted
        count(kind);
    }
    return true;
}

void undo(Episode &e) {
    if (e.kind == Episode::kNone) {
        return;
    }
    UnitShared &u = shared(e.unit);
    std::lock_guard<std::mutex> guard(u.pcm_mutex);
    fake::Pcm *pcm = e.playback ? u.play : u.cap;
    if (pcm != nullptr && u.cycle == e.cycle) {
        if (e.kind == Episode::kStuck) {
            pcm->set_stuck_revents(-1);
        } else if (e.kind == Episode::kStartFails) {
            pcm->fail("snd_pcm_start", 0);
        }
    }
    e.kind = Episode::kNone;
    lasting_fault = "none";
}

void inject_loop(uint64_t stream) {
    (void)prctl(PR_SET_NAME, "chaos-faults", 0, 0, 0);
    Rng rng(config().seed, stream);
    fake::Alsa &alsa = fake::Alsa::get();
    Episode episode;
    while (running()) {
        sleep_us(rng.between(2000, 40000));
        if (episode.kind != Episode::kNone && now_ns() >= episode.until_ns) {
            undo(episode);
        }
        // Every turn draws the same decisions, used or not, so that a seed
        // replays them turn by turn.
        const int unit = static_cast<int>(rng.below(MAX_UNITS));
        const bool playback = rng.chance(50);
        const uint32_t this_pump = playback ? kMayEndPlayback : kMayEndCapture;
        const uint32_t what = rng.below(100);
        const uint32_t length_ms = rng.between(20, 1500);
        const uint32_t pick = rng.below(12);
        std::vector<long> results;
        for (uint32_t i = rng.between(1, 6); i > 0; --i) {
            results.push_back(static_cast<long>(rng.between(1, 40)));
        }
        if (episode.kind == Episode::kXrunStorm) {
            uint64_t storm_cycle = episode.cycle;
            on_pcm(kFaultXrunStorm, episode.unit, episode.playback, 0, false, &storm_cycle,
                   [](fake::Pcm &pcm) { pcm.set_state(SND_PCM_STATE_XRUN); });
            continue;
        }
        uint64_t cycle = 0;
        const bool lasting = (what >= 20 && what < 46) || (what >= 59 && what < 62);
        if (lasting && episode.kind != Episode::kNone) {
            continue;  // one lasting fault at a time
        }
        if (what < 20) {
            // Short transfers: the pumps must complete their period.
            on_pcm(kFaultShortTransfer, unit, playback, 0, false, nullptr, [&](fake::Pcm &pcm) {
                if (playback) {
                    pcm.script_writei(results);
                } else {
                    pcm.script_readi(results);
                }
            });
        } else if (what < 30) {
            // An xrun storm: the stream overruns or underruns again and again.
            if (on_pcm(kFaultXrunStorm, unit, playback, 0, false, &cycle,
                       [](fake::Pcm &pcm) { pcm.set_state(SND_PCM_STATE_XRUN); })) {
                episode =
                    Episode{unit, cycle, now_ns() + (50 + length_ms % 350) * 1000000ULL, Episode::kXrunStorm, playback};
                lasting_fault = playback ? "an xrun storm on a playback PCM" : "an xrun storm on a capture PCM";
            }
        } else if (what < 40) {
            // A descriptor that never blocks and reports nothing: no pump may spin.
            if (on_pcm(kFaultStuckDescriptor, unit, playback, 0, false, &cycle,
                       [](fake::Pcm &pcm) { pcm.set_stuck_revents(0); })) {
                episode = Episode{unit, cycle, now_ns() + (50 + length_ms) * 1000000ULL, Episode::kStuck, playback};
                lasting_fault =
                    playback ? "a playback descriptor that never blocks" : "a capture descriptor that never blocks";
            }
        } else if (what < 46) {
            // The capture stream falls out and will not start again for a while.
            if (on_pcm(
                    kFaultStartFails, unit, false, 0, false, &cycle,
                    [](fake::Pcm &pcm) {
                        pcm.fail("snd_pcm_start", -ENOSPC, 0);
                        pcm.set_state(SND_PCM_STATE_XRUN);
                    },
                    true)) {
                episode =
                    Episode{unit, cycle, now_ns() + (50 + length_ms % 950) * 1000000ULL, Episode::kStartFails, false};
                lasting_fault = "a capture start that keeps failing";
            }
        } else if (what < 52) {
            // A transfer the device refuses.
            static const int codes[] = {-EIO, -ENODEV, -EBUSY, -EAGAIN};
            const int code = codes[pick % 4];
            on_pcm(kFaultRefusedTransfer, unit, playback, this_pump, playback, nullptr,
                   [&](fake::Pcm &pcm) { pcm.fail(playback ? "snd_pcm_writei" : "snd_pcm_readi", code, 1); });
        } else if (what < 56) {
            // POLLERR outside an xrun.
            on_pcm(kFaultPollerr, unit, playback, this_pump, playback, nullptr,
                   [](fake::Pcm &pcm) { pcm.script_revents({static_cast<unsigned short>(POLLERR)}); });
        } else if (what < 59) {
            // Unplugged: both streams of the unit disconnect.
            on_pcm(kFaultUnplug, unit, true, kMayEndPlayback | kMayEndCapture, true, nullptr,
                   [](fake::Pcm &pcm) { pcm.set_state(SND_PCM_STATE_DISCONNECTED); });
            on_pcm(kCounterCount, unit, false, kMayEndPlayback | kMayEndCapture, false, nullptr,
                   [](fake::Pcm &pcm) { pcm.set_state(SND_PCM_STATE_DISCONNECTED); });
        } else if (what < 62) {
            // A capture descriptor that keeps reporting data the device does
            // not have; the read that follows finds none (and not the
            // silence a scripted short read would make up).
            if (on_pcm(kFaultPhantomData, unit, false, kMayEndCapture, false, &cycle, [](fake::Pcm &pcm) {
                    pcm.fail("snd_pcm_readi", -EAGAIN, 1);
                    pcm.set_stuck_revents(POLLIN);
                })) {
                episode = Episode{unit, cycle, now_ns() + (20 + length_ms % 180) * 1000000ULL, Episode::kStuck, false};
                lasting_fault = "a capture descriptor that reports data it does not have";
            }
        } else if (what < 70) {
            // Slow release and set-up calls (drop and close in close, hw_params in open).
            static const char *const slow[] = {"snd_pcm_drop", "snd_pcm_close", "snd_pcm_hw_params"};
            alsa.delay(slow[pick % 3], pick < 5 ? 0 : 1000 + length_ms * 20);
            count(kFaultSlowCall);
        }
    }
    undo(episode);
    for (const char *call : {"snd_pcm_drop", "snd_pcm_close", "snd_pcm_hw_params"}) {
        alsa.delay(call, 0);
    }
}

}  // namespace

const char *current_lasting_fault() { return lasting_fault.load(); }

void start_fault_injector(uint64_t stream) { injector = std::thread(inject_loop, stream); }

void stop_fault_injector() {
    if (injector.joinable()) {
        injector.join();
    }
}

}  // namespace chaos
