// The owner threads (see owner_thread.h).
#include "owner_thread.h"

#include <errno.h>
#include <sys/prctl.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "chaos.h"
#include "unit_model.h"

namespace chaos {
namespace {

// Drives each unit through repeated random life cycles on its own thread and compares the
// library's answers with a model of the unit. cycle() draws its decisions, then attaches, opens,
// connects, streams and closes, while e_ follows what the unit should report and check() holds the
// status record against it. Other threads may connect or close the same unit meanwhile, so the
// exact check applies only while their counters in the shared record stand still. The owner
// publishes its open PCMs in that record under pcm_mutex and withdraws them at close, before the
// fake forgets them.
std::vector<std::thread> owners;

class Owner {
public:
    // `unit` indexes both names and shared(), so it must lie in 0..MAX_UNITS-1. The two FIFO
    // pointers are looked up once and serve every cycle, which is why cycle() has to drain them
    // and note their counters before it starts.
    Owner(int unit, uint32_t rate, uint64_t stream)
        : unit_(unit),
          rate_(rate),
          rng_(config().seed, stream),
          watch_(names[unit]),
          sh_(shared(unit)),
          ssw_(fake::Host::get().fifo(fake::location_for(ssw_id(unit)))),
          ssr_(fake::Host::get().fifo(fake::location_for(ssr_id(unit)))),
          ue_{2, ssr_id(unit), ssw_id(unit), static_cast<int8_t>(unit)} {}

    // running() is tested only between cycles here, so a cycle once begun goes on to its close().
    // stream() tests it too, which keeps the last cycle short.
    void run() {
        while (running()) {
            cycle();
            sleep_us(plan_.pause_after_us);
        }
    }

private:
    static constexpr const char *names[MAX_UNITS] = {"owner 0", "owner 1", "owner 2", "owner 3"};

    UnitStatus status() {
        UnitStatus s{};
        const int r =
            watch_.call("libalsa_pcm_status", unit_, kQuickBoundMs, [&] { return libalsa_pcm_status(unit_, &s); });
        count(kCallStatus);
        if (r != 0) {
            violated("every call returns the result the contract gives", unit_,
                     "libalsa_pcm_status returned " + std::to_string(r));
        }
        return s;
    }

    // Another thread's connect or close of the unit ran since the cycle
    // began: from then on the model checks only what holds either way.
    bool still_certain() {
        // Once cleared, certain_ stays false until cycle() takes a new extra_seen_. A single
        // foreign connect or close therefore loosens the checks for the rest of the cycle, even
        // after that call has returned.
        if (sh_.extra_changes.load() != extra_seen_) {
            certain_ = false;
        }
        return certain_;
    }
    // No other thread's connect or close of the unit runs now.
    bool quiet() const { return sh_.extra_in_flight.load() == 0; }

    UnitStatus check(const char *where) {
        // quiet() is sampled on both sides of the status call, because a foreign call that
        // overlaps either edge could change the record while it is read. One that ran wholly in
        // between is left to the change counter in still_certain().
        const bool quiet_before = quiet();
        const UnitStatus s = status();
        uint32_t may_end = 0;
        {
            // Read after the status call, so that a bit set while that call ran still excuses the
            // end it reports.
            std::lock_guard<std::mutex> guard(sh_.pcm_mutex);
            may_end = sh_.may_end;
        }
        if (quiet_before && quiet() && still_certain()) {
            check_status(unit_, s, e_, may_end, where);
        } else {
            check_status_coherent(unit_, s);
        }
        return s;
    }

    void attach() {
        const int r = watch_.call("libalsa_pcm_open(CARD_TYPE_CSS)", unit_, kWaitingBoundMs,
                                  [&] { return libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue_); });
        count(kCallAttach);
        if (r != 0) {
            violated("every call returns the result the contract gives", unit_, "attach returned " + std::to_string(r));
        }
        e_.fifos = true;
        attached_ = true;
        check("after attach");
    }

    void usb_open() {
        if (plan_.open_fault) {
            // A device that fails while it is set up; another owner's open
            // may meet this fault instead.
            if (plan_.open_fault_in_pcm_open) {
                fake::Alsa::get().fail("snd_pcm_open", -EBUSY, 1);
            } else {
                fake::Alsa::get().fail("snd_pcm_hw_params", -EIO, 1);
            }
            count(kFaultOpen);
        }
        // The count belongs to this thread, so a change across the call shows that this very open
        // met a fault, whichever owner armed it. A failure is accepted only together with such a
        // fault, and only as -1, -3 or -4.
        const unsigned fired = fake::faults_fired_on_this_thread();
        UsbRateConfig rates{rate_, rate_, 0, 0};
        const int r = watch_.call("libalsa_pcm_open(CARD_TYPE_USB)", unit_, kWaitingBoundMs,
                                  [&] { return libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue_); });
        count(kCallUsbOpen);
        const bool met_fault = fake::faults_fired_on_this_thread() != fired;
        if (r != 0) {
            if (!met_fault || (r != -1 && r != -3 && r != -4)) {
                violated("every call returns the result the contract gives", unit_,
                         "USB open returned " + std::to_string(r) + (met_fault ? " on a fault" : " with no fault"));
            }
            // e_.usb is still false and play_ and cap_ are still null, so the model expects a unit
            // without USB and close() skips the sample checks.
            check("after a failed USB open");
            return;
        }
        // The rates go in through a pointer and may come back changed; the model wants exactly the
        // rate that was asked for.
        if (rates.play_rate != rate_ || rates.cap_rate != rate_) {
            violated("every call returns the result the contract gives", unit_,
                     "USB open gave rates " + std::to_string(rates.play_rate) + "/" + std::to_string(rates.cap_rate));
        }
        fake::Alsa &alsa = fake::Alsa::get();
        const std::string name = "hw:0," + std::to_string(unit_);
        // close() still reads these objects after the library has closed the PCMs, to check the
        // samples, and gives them up only with forget().
        play_ = alsa.find(name, SND_PCM_STREAM_PLAYBACK);
        cap_ = alsa.find(name, SND_PCM_STREAM_CAPTURE);
        if (play_ == nullptr || cap_ == nullptr) {
            violated("every call returns the result the contract gives", unit_, "USB open opened no PCMs");
        }
        // Another thread's close of the unit may have closed them since.
        if ((play_->closed() || cap_->closed()) && quiet() && still_certain()) {
            violated("every call returns the result the contract gives", unit_, "USB open left no open PCMs");
        }
        play_->set_clock(fake::Clock::kRealtime);
        cap_->set_clock(fake::Clock::kRealtime);
        {
            // The PCMs and the cleared fault marks are published in one step. A thread that takes
            // the mutex sees either no PCMs or this cycle's, and a mark left from the last cycle
            // cannot excuse an end in this one.
            std::lock_guard<std::mutex> guard(sh_.pcm_mutex);
            sh_.play = play_;
            sh_.cap = cap_;
            sh_.cycle = cycle_;
            sh_.may_end = 0;
            sh_.write_fault = false;
            sh_.owner_start_fault = false;
        }
        e_.usb = true;
        check("after USB open");
    }

    // A fault the pumps meet as they start, with the exact end it gives.
    void arm_start_fault() {
        // Needs the PCMs from usb_open() and must come before the connect, which is where the
        // pumps start. e_ gets the exact code on which check_status() will accept an end.
        switch (plan_.start_fault) {
            case 0:
                play_->fail("snd_pcm_poll_descriptors", -EIO, 1);
                e_.play_end = -5;
                break;
            case 1:
                cap_->fail("snd_pcm_poll_descriptors", -EIO, 1);
                e_.cap_end = -5;
                break;
            case 2:
                // The expected code differs from the injected one here: the call fails with -EIO,
                // which is -5, but the pump has to end on -22.
                play_->fail("snd_pcm_poll_descriptors_count", -EIO, 1);
                e_.play_end = -22;
                break;
            case 3:
                cap_->fail("snd_pcm_start", -ENOSPC, 0);  // a capture stream that never starts
                // No exact end is set for this case, so a capture pump that ends still needs its
                // may_end bit. What is checked instead is in close(): no samples may have come
                // from the stream.
                no_capture_ = true;
                {
                    std::lock_guard<std::mutex> guard(sh_.pcm_mutex);
                    sh_.owner_start_fault = true;
                }
                break;
            default:
                // Returns before the count below, so that kFaultPumpStart counts only faults that
                // were armed.
                return;
        }
        count(kFaultPumpStart);
    }

    void connect(const char *where) {
        PathFlags &flags = path_flags();
        // The generation is read before the path and again after the call. The path is known only
        // if the number was even and did not move: 6 and 6 will do, while 7, or 6 and then 8,
        // means that a switch may have overlapped the connect.
        const uint64_t before = flags.generation.load();
        const int path = flags.path.load();
        const int r =
            watch_.call("libalsa_pcm_connect", unit_, kWaitingBoundMs, [&] { return libalsa_pcm_connect(unit_); });
        count(kCallConnect);
        const bool path_known = before % 2 == 0 && flags.generation.load() == before;
        if (r != 0 && r != -1) {
            violated("every call returns the result the contract gives", unit_,
                     "connect returned " + std::to_string(r));
        }
        // Worked out before e_ is updated. A second connect, or one after a pump ended, finds
        // e_.connected true and must therefore be refused with -1.
        const bool can_connect = e_.fifos && e_.usb && !e_.connected;
        if (quiet() && still_certain() && (r == 0) != can_connect) {
            violated("every call returns the result the contract gives", unit_,
                     std::string(where) + ": connect returned " + std::to_string(r));
        }
        // Follows the actual result, even when the cycle is no longer certain. With a known path
        // of 0 both pumps_started and path_unknown are false, and check_status() then wants no
        // pumps. A refused connect leaves e_ as it was.
        if (r == 0) {
            e_.connected = true;
            e_.pumps_started = path_known && path != 0;
            e_.path_unknown = !path_known;
        }
        check(where);
    }

    // Each tick fills SSW, empties SSR and checks the status, until the time is up, the run stops
    // or a pump has ended. The tick stream of unit 1 in cycle 5 is 1000000 * 2 + 5 = 2000005, so
    // two units share no stream until a unit passes a million cycles.
    void stream() {
        const uint64_t until = now_ns() + plan_.stream_ms * 1000000ULL;
        // The ticks draw from their own stream, one per cycle, so that the
        // cycle's other decisions do not depend on how many ticks fit.
        Rng ticks(config().seed, 1000000ULL * (static_cast<uint64_t>(unit_) + 1) + cycle_);
        std::vector<int16_t> block;
        while (now_ns() < until && running()) {
            const uint32_t room = ssw_->room();
            block.resize(room);
            // pushed_ carries the pattern's index from tick to tick: after 160 samples the next
            // block begins at pattern(160). check_speaker() relies on this unbroken sequence.
            for (uint32_t i = 0; i < room; ++i) {
                block[i] = pattern(pushed_ + i);
            }
            ssw_->push(block);
            pushed_ += room;
            ssr_check_.take(ssr_->pop_all());
            const UnitStatus s = check("while streaming");
            if (s.playback_pump == PUMP_ENDED || s.capture_pump == PUMP_ENDED) {
                // What a host does when a pump ended: connect is refused
                // until it has closed the unit.
                if (plan_.connect_after_end) {
                    connect("after a pump ended");
                }
                return;
            }
            // Mostly a host that keeps up; now and then one that lags
            // behind the device's buffer.
            const bool lag = ticks.chance(4);
            // Both lengths are drawn whichever is used, so what a tick takes from the stream does
            // not depend on the lag.
            const uint32_t lag_us = ticks.between(20000, 150000);
            const uint32_t tick_us = ticks.between(500, 5000);
            sleep_us(lag ? lag_us : tick_us);
        }
    }

    // Runs at the end of every cycle, also when the open failed or nothing was connected. The
    // library's close comes first, since the release and sample checks below need a unit that has
    // come to rest.
    void close() {
        const int r =
            watch_.call("libalsa_pcm_close", unit_, kWaitingBoundMs, [&] { return libalsa_pcm_close(unit_); });
        count(kCallClose);
        if (r != 0) {
            violated("every call returns the result the contract gives", unit_, "close returned " + std::to_string(r));
        }
        bool write_fault = false;
        uint32_t may_end = 0;
        {
            // The pointers are withdrawn under the mutex before forget() below, so a thread that
            // looks there later finds null instead of a PCM that is gone. The fault marks are
            // copied in the same step.
            std::lock_guard<std::mutex> guard(sh_.pcm_mutex);
            sh_.play = sh_.cap = nullptr;
            write_fault = sh_.write_fault;
            may_end = sh_.may_end;
        }
        // Nothing else can give the unit anything back after its own close.
        const UnitStatus s = status();
        // Calls check_status() directly instead of check(), so the exact comparison with an empty
        // unit is made even in an uncertain cycle.
        check_status(unit_, s, Expect{}, 0, "after close");
        if (attached_ && (!ssw_->released.load() || !ssr_->released.load())) {
            violated("after close the unit holds no FIFO", unit_, "a FIFO was not released");
        }
        if (ssw_->used_after_release.load() != 0 || ssr_->used_after_release.load() != 0) {
            violated("no FIFO is used after release", unit_, "a FIFO service ran on a released FIFO");
        }
        if (play_ != nullptr) {
            if (!play_->closed() || !cap_->closed()) {
                violated("after close the unit holds no PCM", unit_, "a PCM is still open");
            }
            // Collects what reached SSR since the last tick; the run and sample counts below need
            // it.
            ssr_check_.take(ssr_->pop_all());
            // A run is a ramp that starts again at 0, and each needs a prepare of its own. Fewer
            // runs than prepares are accepted; 3 runs from 2 prepares are not.
            if (ssr_check_.runs() > cap_->prepares()) {
                violated("SSR gets exactly the expected samples", unit_,
                         std::to_string(ssr_check_.runs()) + " runs of the ramp from " +
                             std::to_string(cap_->prepares()) + " prepares");
            }
            // Only when no other thread connected the unit this cycle: its
            // connect may have started the stream before the fault was armed.
            if (no_capture_ && still_certain() && (may_end & kMayEndCapture) == 0 && ssr_check_.samples() != 0) {
                violated("SSR gets exactly the expected samples", unit_, "samples from a stream that never started");
            }
            check_speaker(unit_, play_->written(), play_->channels(), static_cast<uint32_t>(play_->period()),
                          ssw_->samples_read.load() - ssw_read_at_start_, write_fault,
                          "playback xruns " + std::to_string(play_->xruns()) + ", prepares " +
                              std::to_string(play_->prepares()) + ", may end " + std::to_string(may_end));
            fake::Alsa &alsa = fake::Alsa::get();
            // Has to stay last, as the checks above read both PCMs.
            if (!alsa.forget(play_) || !alsa.forget(cap_)) {
                violated("after close the unit holds no PCM", unit_, "a PCM could not be forgotten");
            }
        }
        const std::vector<std::string> misuse = fake::Alsa::get().misuse();
        if (!misuse.empty()) {
            violated("no PCM is used after close", unit_, misuse.front());
        }
        count(kCycles);
        // Counts a cycle as exact when it connected on open PCMs and still_certain() never found
        // another thread's change.
        if (certain_ && e_.connected && play_ != nullptr) {
            count(kCyclesExact);
        }
    }

    // A cycle's decisions, all drawn as it begins, so that a seed replays
    // them cycle by cycle whatever the calls return.
    struct Plan {
        bool attach_first;
        bool open_fault;
        bool open_fault_in_pcm_open;
        uint32_t start_fault;  // 0..3 arm one, others none
        uint32_t pause_before_connect_us;
        bool connect;
        uint32_t stream_ms;
        bool second_connect;
        bool connect_after_end;
        uint32_t pause_after_us;
    };

    // The order of the draws is part of what a seed means: a draw added, removed or moved changes
    // the decisions after it, and old seeds no longer replay.
    void draw_plan() {
        plan_.attach_first = rng_.chance(50);
        plan_.open_fault = rng_.chance(8);
        plan_.open_fault_in_pcm_open = rng_.chance(50);
        // 0..3 picks a case of arm_start_fault(), and 4 falls into its default and arms nothing.
        plan_.start_fault = rng_.chance(15) ? rng_.below(4) : 4;
        plan_.pause_before_connect_us = rng_.below(20000);
        plan_.connect = rng_.chance(95);
        plan_.stream_ms = rng_.between(100, 4000);
        plan_.second_connect = rng_.chance(10);
        plan_.connect_after_end = rng_.chance(50);
        plan_.pause_after_us = rng_.below(50000);
        if (config().print_decisions) {
            std::fprintf(stderr,
                         "chaos: owner %d cycle %llu: %s first, open fault %d%s, start fault %u, pause %u us, "
                         "connect %d, stream %u ms, second connect %d, connect after an end %d, then %u us\n",
                         unit_, static_cast<unsigned long long>(cycle_), plan_.attach_first ? "attach" : "USB open",
                         plan_.open_fault, plan_.open_fault_in_pcm_open ? " (snd_pcm_open)" : " (hw_params)",
                         plan_.start_fault, plan_.pause_before_connect_us, plan_.connect, plan_.stream_ms,
                         plan_.second_connect, plan_.connect_after_end, plan_.pause_after_us);
        }
    }

    void cycle() {
        ++cycle_;
        draw_plan();
        // The unit holds nothing and no pump runs: the FIFOs start empty.
        (void)ssw_->pop_all();
        (void)ssr_->pop_all();
        // Taken after the drain above, so that leftovers from the last cycle do not count as
        // samples the pump took.
        ssw_read_at_start_ = ssw_->samples_read.load();
        pushed_ = 0;
        ssr_check_ = SsrCheck(unit_);
        e_ = Expect{};
        play_ = cap_ = nullptr;
        attached_ = false;
        no_capture_ = false;
        // Changes are counted from here on. A foreign call that is already running at this point
        // is caught by quiet() instead.
        extra_seen_ = sh_.extra_changes.load();
        certain_ = true;

        if (plan_.attach_first) {
            attach();
            usb_open();
        } else {
            usb_open();
            attach();
        }
        // Without a successful open there are no PCMs to arm.
        if (e_.usb) {
            arm_start_fault();
        }
        sleep_us(plan_.pause_before_connect_us);
        if (plan_.connect) {
            connect("after connect");
            if (e_.connected) {
                stream();
                if (plan_.second_connect) {
                    connect("after a second connect");
                }
            }
        }
        close();
    }

    const int unit_;
    const uint32_t rate_;
    Rng rng_;
    Watch watch_;
    UnitShared &sh_;
    fake::Fifo *const ssw_;
    fake::Fifo *const ssr_;
    const UeConfig ue_;

    uint64_t cycle_ = 0;
    Plan plan_{};
    Expect e_;
    bool certain_ = true;
    uint64_t extra_seen_ = 0;
    bool attached_ = false;
    bool no_capture_ = false;
    // Null unless this cycle's USB open succeeded.
    fake::Pcm *play_ = nullptr;
    fake::Pcm *cap_ = nullptr;
    uint64_t pushed_ = 0;
    uint64_t ssw_read_at_start_ = 0;
    SsrCheck ssr_check_{0};
};

}  // namespace

void start_owner(int unit, uint32_t rate, uint64_t stream) {
    // The arguments are captured by value, as the thread outlives this call. The list has no lock,
    // so starts and joins must not overlap.
    owners.emplace_back([=] {
        // Linux keeps 16 bytes of a thread name, the final zero included; "chaos-owner0" takes 13.
        char name[16];
        std::snprintf(name, sizeof name, "chaos-owner%d", unit);
        (void)prctl(PR_SET_NAME, name, 0, 0, 0);
        Owner(unit, rate, stream).run();
    });
}

// Blocks until running() turns false, since the owners do not stop before that. The cleared list
// can take new owners.
void join_owners() {
    for (std::thread &t : owners) {
        t.join();
    }
    owners.clear();
}

}  // namespace chaos
