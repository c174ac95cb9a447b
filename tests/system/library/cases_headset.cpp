// The cases on the emulated USB headset (uac-emu through vhci_hcd and the
// real snd-usb-audio), with two cards in front of it so that the card walk
// has to pass them (snd-dummy; in the ARM guests, whose kernels lack it,
// snd-aloop under ids that match no rule).  Each case plugs in its own headset with
// rig-headset and takes it out again, which also writes out the emulator's
// recordings of what the speaker got (speaker<N>.wav).
//
// What the speaker plays is unit u's coded tone from SSW; what the
// microphone delivers is a coded tone the emulator loops from a file (or,
// with four pairs, the echo of the pair's own speaker).  Both ways are
// compared sample by sample.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cases.h"
#include "services/fifo_ids.h"

namespace sysdrive {

using alsa_usb_host::Direction;

namespace {
constexpr int64_t kIdleShare = 10;  // a pump that waits uses less than a tenth of a CPU
// The pumps that ended in an unplug's window are counted from the process's
// time, which holds their streaming until the card went as well (in a
// software-emulated ARM guest on a loaded machine: just over a tenth of the
// window seen); one that spun for the 2 s after the card went would use far
// more than a fifth.
constexpr int64_t kEndedShare = 5;
}  // namespace

bool make_mic_file(Harness &h, uint32_t rate, unsigned channels, double seconds, MicFile &mic) {
    const CodedTone left(rate, 1000, 0.7, 21);
    const CodedTone right(rate, 1500, 0.7, 22);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<int16_t> data(frames * channels);
    mic.first.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        mic.first[f] = data[f * channels] = left.at(f);
        if (channels == 2) {
            data[f * channels + 1] = right.at(f);
        }
    }
    mic.path = "/tmp/sysdrive-mic-" + std::to_string(getpid()) + ".raw";
    return h.check(write_file(mic.path, data.data(), data.size() * sizeof(int16_t)),
                   "microphone file %s: %zu frames of %u channels", mic.path.c_str(), frames, channels);
}

int attach(Harness &h, const std::string &settings) {
    const int card = headset_attach(settings, kHeadset);
    h.check(card >= 0, "headset '%s' is card %d (%s)", settings.c_str(), card, card >= 0 ? card_id(card).c_str() : "");
    return card;
}

// What reached the speaker: the first segment of its recording, and the
// pieces after it.  When a stream stops, snd-usb-audio kills the URBs it
// has queued; the emulator may still have served a packet from beyond the
// killed ones, so the recording can end in a few samples from further on in
// the tone.  Such pieces must lie ahead, within what the pump took, and add
// up to one period at most.
Played played_part(const Alignment &a, uint64_t taken, uint32_t rate, std::size_t main) {
    Played p;
    if (a.segments.size() <= main) {
        return p;
    }
    p.main = a.segments[main];
    p.ok = p.main.from + p.main.length <= taken;
    uint64_t at = p.main.from + p.main.length;
    for (std::size_t k = main + 1; k < a.segments.size(); ++k) {
        const Segment &s = a.segments[k];
        p.ok = p.ok && s.from >= at && s.from + s.length <= taken;
        p.tail += s.length;
        at = s.from + s.length;
    }
    p.ok = p.ok && p.tail <= rate / 100;
    return p;
}

std::size_t judge_recording(Harness &h, const std::string &what, const Wav &wav, unsigned channels, uint32_t rate,
                            const CodedTone &tone, uint64_t taken, std::size_t from, bool to_the_end) {
    h.check(wav.rate == rate && wav.channels == channels, "%s: the recording is %u Hz, %u channels", what.c_str(),
            wav.rate, wav.channels);
    if (wav.channels != channels || channels == 0) {
        return 0;
    }
    for (unsigned c = 1; c < channels; ++c) {
        const long diff = first_channel_difference(wav.samples.data(), wav.frames(), channels, c);
        h.check(diff < 0, "%s: channel %u equals channel 0 in every frame (first difference at %ld)", what.c_str(), c,
                diff);
    }
    const Alignment a = align(wav.samples.data(), wav.frames(), channels, Source::tone(tone), from);
    const Played p = played_part(a, taken, rate);
    const uint64_t played = p.main.from + p.main.length;
    const uint64_t unplayed = taken >= played ? taken - played : 0;
    h.check(p.ok && (!to_the_end || a.end == wav.frames()) && p.main.from == 0 &&
                unplayed <= uint64_t{kUnplayedPeriods} * rate / 100,
            "%s: %s; the pump took %llu samples, %llu of them never played, %zu samples from beyond them at the end",
            what.c_str(), describe(a, rate).c_str(), static_cast<unsigned long long>(taken),
            static_cast<unsigned long long>(unplayed), p.tail);
    return a.segments.empty() ? a.end : a.segments.back().at + a.segments.back().length;
}

bool read_recording(Harness &h, int pair, Wav &wav, const std::string &name) {
    std::string error;
    const std::string path = headset_dir(name) + "/speaker" + std::to_string(pair) + ".wav";
    return h.check(read_wav(path, wav, error), "read %s %s", path.c_str(), error.c_str());
}

namespace {

struct Shape {
    const char *name;
    const char *settings;
    unsigned play_channels;
    unsigned cap_channels;
    uint32_t ask;  // both rates asked for
    uint32_t play_rate;
    uint32_t cap_rate;
    bool by_pcm_id;     // its long name lacks "USB"
    const char *quirk;  // the line of the rate quirk, or null
};

// "B129" and "Jabra SPEAK 510" make the playback setup ask for 48000 Hz; the
// capture setup of the same open asks for what the host asked.
const Shape kShapes[] = {
    {"mono16k", "product=USB Headset,rates=16000", 1, 1, 16000, 16000, 16000, false, nullptr},
    {"speakerphone", "product=Jabra SPEAK 510,playback-channels=2,capture-channels=1,rates=16000,48000", 2, 1, 16000,
     48000, 16000, true, "setting rate to 48000 for Jabra_Speaker_510"},
    {"b129", "product=B129,rates=16000,48000", 1, 1, 16000, 48000, 16000, true, "setting rate to 48000 for B129"},
    {"stereo_mic", "product=USB Headset,playback-channels=2,capture-channels=2,rates=48000", 2, 2, 48000, 48000, 48000,
     false, nullptr},
};

}  // namespace

// One headset shape: the card walk passes the two cards in front and opens the
// headset; the device runs at the rates, channels, period and buffer the
// library set; 3 s of streaming arrive exactly both ways (the speaker gets
// every sample on every channel, SSR gets the microphone's first channel);
// no xrun line after start-up; close releases everything.
int case_shape(Harness &h, const Args &args) {
    const Shape *shape = nullptr;
    for (const Shape &s : kShapes) {
        shape = !args.empty() && args[0] == s.name ? &s : shape;
    }
    if (shape == nullptr) {
        report("FAIL: shape wants one of mono16k, speakerphone, b129, stereo_mic");
        return 2;
    }
    MicFile mic;
    if (!make_mic_file(h, shape->cap_rate, shape->cap_channels, 4.0, mic)) {
        return 1;
    }
    const int card = attach(h, std::string(shape->settings) + ",mic-file=" + mic.path);
    if (card < 0) {
        return 1;
    }
    const std::size_t first = h.log().size();
    UsbRateConfig rates{};
    if (h.open_unit(0, shape->ask, shape->ask, shape->play_rate, shape->cap_rate, &rates) != 0) {
        h.dump_lines(first, "of the failed open");
        headset_detach(kHeadset);
        return 1;
    }
    check_discovery(h, first, card, 0, shape->by_pcm_id);
    if (shape->quirk != nullptr) {
        const int n = h.count_lines(first, shape->quirk);
        h.check(n == 1, "'%s' printed %d times", shape->quirk, n);
    }

    const CodedTone tone(rates.play_rate, 1000, 0.5, 31);
    HostSide host(6.0);
    HostUnit &u =
        host.add(0, h.region().ring(0, Direction::kSsw), h.region().ring(0, Direction::kSsr), &tone, rates.play_rate);
    Pumps pumps;
    h.check(host.start(kHostPriority), "the host's unit runs");
    h.connect_unit(0, pumps);
    const uint64_t connected = now_ns();
    sleep_ms(500);
    check_device_params(h, card, 0, 'p', shape->play_channels, shape->play_rate);
    check_device_params(h, card, 0, 'c', shape->cap_channels, shape->cap_rate);
    sleep_ms(2500);
    const Delivered mic_delivered = capture_delivered(card, 0, connected);
    const uint64_t end = now_ns();
    h.close_unit(0, pumps);
    host.stop();
    h.check_all_released();
    const bool detached = h.check(headset_detach(kHeadset), "headset detached");

    const XrunCount xr = h.xruns(first, connected + static_cast<uint64_t>(kStartupSeconds * 1e9), end);
    h.check(xr.total() == 0, "xrun lines after start-up: %d underrun, %d wait underrun, %d overrun", xr.underruns,
            xr.wait_underruns, xr.overruns);
    judge_both_ways(h, u, mic, shape->cap_rate, mic_delivered, detached, shape->play_channels, shape->play_rate, tone);
    return h.verdict(first);
}

Delivered capture_delivered(int card, int device, uint64_t since_ns) {
    Delivered d;
    const std::string ptr = pcm_status(card, device, 'c', "hw_ptr");
    d.known = !ptr.empty();
    d.frames = d.known ? std::strtoull(ptr.c_str(), nullptr, 10) : 0;
    d.seconds = static_cast<double>(now_ns() - since_ns) / 1e9;
    return d;
}

void judge_both_ways(Harness &h, const HostUnit &u, const MicFile &mic, uint32_t cap_rate, const Delivered &mic_got,
                     bool detached, unsigned play_channels, uint32_t play_rate, const CodedTone &tone) {
    // SSR must hold 2 s in one piece, or all that the microphone delivered
    // less what was on its way (the capture buffer, and a period or two
    // for the pump and the host's next turn) when a device held below real
    // time by the machine running the guest delivered less than that.
    std::size_t want = 2 * std::size_t{cap_rate};
    if (mic_got.known) {
        const std::size_t on_its_way = std::size_t{kSsrOnItsWayPeriods} * cap_rate / 100;
        const auto got = static_cast<std::size_t>(mic_got.frames);
        want = std::min(want, got > on_its_way ? got - on_its_way : 0);
        const double share = static_cast<double>(mic_got.frames) / (mic_got.seconds * cap_rate);
        report("the microphone delivered %llu frames in %.1f s of streaming (%.2f of real time)",
               static_cast<unsigned long long>(mic_got.frames), mic_got.seconds, share);
        if (share < kDeviceShareLeast) {
            h.inconclusive(
                "the emulated microphone delivered only %.2f of real time (%llu frames in %.1f s; %.2f "
                "needed for the run to prove anything): the machine running the guest held it back",
                share, static_cast<unsigned long long>(mic_got.frames), mic_got.seconds, kDeviceShareLeast);
        }
    }
    const Alignment a = align(u.received.data(), u.received.size(), 1, Source::looped(mic.first));
    expect_unbroken(h, "SSR (the microphone's first channel)", a, u.received.size(), want, cap_rate);
    Wav wav;
    if (detached && read_recording(h, 0, wav)) {
        judge_recording(h, "speaker", wav, play_channels, play_rate, tone, u.taken.load());
    }
}

// The headset is unplugged while both pumps stream, in two rounds.  Neither
// pump may spin: the playback pump ends with "write to USB Spk failed, exit
// thread: N"; the capture pump ends with "read failed, exit thread" when it
// meets the disconnected stream in poll, or waits on it in 100 ms steps
// when it meets it at its state test, which the second round makes sure of:
// the host stops reading SSR before the unplug, so the pump is waiting for
// room, and reads again once the card has gone.  Close returns and releases
// the PCMs and FIFOs; plugged in again, the headset opens, connects and
// streams exactly both ways, and after the last round it streams once more.
int case_unplug(Harness &h, const Args &) {
    constexpr uint32_t kRate = 48000;
    MicFile mic;
    if (!make_mic_file(h, kRate, 1, 4.0, mic)) {
        return 1;
    }
    int card = attach(h, "product=USB Headset,rates=48000,mic-file=" + mic.path);
    if (card < 0) {
        return 1;
    }
    const std::size_t first = h.log().size();
    struct Round {
        const char *name;
        bool stall_reader;  // the host stops reading SSR before the unplug
        bool unplug;
        CodedTone tone;
        uint64_t taken = 0;
    } rounds[] = {
        {"while streaming", false, true, CodedTone(kRate, 1000, 0.5, 51)},
        {"while the host does not read SSR", true, true, CodedTone(kRate, 1000, 0.5, 52)},
        {"after plugging in again", false, false, CodedTone(kRate, 1000, 0.5, 53)},
    };
    for (Round &r : rounds) {
        report("--- %s %s", r.unplug ? "unplugged" : "streaming", r.name);
        const std::size_t at = h.log().size();
        HostSide host(8.0);
        HostUnit &u =
            host.add(0, h.region().ring(0, Direction::kSsw), h.region().ring(0, Direction::kSsr), &r.tone, kRate);
        Pumps pumps;
        if (h.open_unit(0, kRate, kRate, kRate, kRate) == 0) {
            check_discovery(h, at, card, 0, false);
        }
        h.check(host.start(kHostPriority), "the host's unit runs");
        if (!h.connect_unit(0, pumps)) {
            h.dump_lines(first, "of the failed start");
            return 1;
        }
        sleep_ms(r.unplug ? 2000 : 3000);
        if (r.stall_reader) {
            u.draining.store(false);
            sleep_ms(300);  // SSR fills and the device overruns meanwhile
        }
        if (r.unplug) {
            // The pumps are watched from the moment the device goes until
            // 2 s after its card has gone.
            const std::size_t at_unplug = h.log().size();
            const CpuSnapshot snap0 = cpu_snapshot();
            const uint64_t unplug_ns = now_ns();
            const bool unplugged = headset_unplug(kHeadset);
            h.check(unplugged, "unplugged: card %d is gone after %.0f ms", card,
                    static_cast<double>(now_ns() - unplug_ns) / 1e6);
            // A pump still running is watched from here: until now it may
            // have waited for room in SSR, in 1 ms steps.
            u.draining.store(true);
            const PumpCpu watch0 = pump_cpu(pumps);
            const uint64_t gone_ns = now_ns();
            sleep_ms(2000);
            const PumpCpu used = cpu_used(watch0, pump_cpu(pumps));
            const int64_t ended = cpu_of_ended_threads(snap0, cpu_snapshot());
            const auto live_window_ns = static_cast<int64_t>(now_ns() - gone_ns);
            const auto window_ns = static_cast<int64_t>(now_ns() - unplug_ns);
            h.log().sync();
            int write_code = 0;
            for (const Line &l : h.log().since(at_unplug)) {
                const std::string prefix = "write to USB Spk failed, exit thread: ";
                if (l.text.rfind(prefix, 0) == 0) {
                    write_code = std::atoi(l.text.c_str() + prefix.size());
                }
            }
            const bool play_alive = task_alive(pumps.playback);
            h.check(write_code < 0 && write_code != -32 && !play_alive,
                    "playback pump: 'write to USB Spk failed, exit thread: %d', thread %s", write_code,
                    play_alive ? "still running" : "ended");
            const int read_failed = h.count_lines(at_unplug, "read failed, exit thread");
            const bool cap_alive = task_alive(pumps.capture);
            const bool waits = read_failed == 0 && cap_alive;
            h.check((read_failed == 1 && !cap_alive && !r.stall_reader) || waits, "capture pump: %s%s",
                    read_failed == 1 ? "'read failed, exit thread', thread ended"
                    : cap_alive      ? "waits on the disconnected stream"
                                     : "ended silently",
                    r.stall_reader ? " (it must wait: it met the stream at its state test)" : "");
            // A pump that ended cannot be asked any more; what the threads
            // that ended in the window used is what is left of the
            // process's time.
            const int64_t limit = live_window_ns / kIdleShare;
            const int64_t ended_limit = window_ns / kEndedShare;
            h.check(used.playback < limit && used.capture < limit && ended < ended_limit,
                    "no pump spins: CPU over the %.1f s after the card went: playback %s, capture %s (%.0f ms "
                    "allowed); the pumps that ended since the unplug began %.1f ms (%.0f ms allowed)",
                    static_cast<double>(live_window_ns) / 1e9,
                    used.playback < 0 ? "ended" : (std::to_string(used.playback / 1000) + " us").c_str(),
                    used.capture < 0 ? "ended" : (std::to_string(used.capture / 1000) + " us").c_str(),
                    static_cast<double>(limit) / 1e6, static_cast<double>(ended) / 1e6,
                    static_cast<double>(ended_limit) / 1e6);
        }
        h.close_unit(0, pumps);
        host.stop();
        h.check_all_released();
        r.taken = u.taken.load();
        const Alignment a = align(u.received.data(), u.received.size(), 1, Source::looped(mic.first));
        expect_unbroken(h, std::string("SSR ") + r.name, a, u.received.size(), 2 * std::size_t{kRate}, kRate);
        if (r.unplug) {
            card = headset_plug(kHeadset);
            if (!h.check(card >= 0, "plugged in again: card %d", card)) {
                return 1;
            }
        }
    }
    const bool detached = h.check(headset_detach(kHeadset), "headset detached");
    Wav wav;
    if (detached && read_recording(h, 0, wav)) {
        // The recording holds each round's stream, one after the other.
        std::size_t at = 0;
        for (const Round &r : rounds) {
            at = judge_recording(h, std::string("speaker ") + r.name, wav, 1, kRate, r.tone, r.taken, at, !r.unplug);
        }
    }
    return h.verdict(first);
}

// Below this share of real time delivered into SSR before the faults
// (about 0.97 on a quiet machine: the start takes a few periods), the
// emulated device is too slow for 1 s stalls to decide the streams' states.
constexpr double kFaultsPaceLeast = 0.9;

// Faults on the real driver.  The host stops reading SSR for 1 s: SSR
// fills, the capture pump waits for room and the device overruns; the pump
// meets the overrun at its state test, prepares the stream again after
// 100 ms without a line, and the microphone flows again.  Then the host
// stops feeding SSW for 1 s: the device plays out its buffer and underruns;
// the pump's next write meets it and prints "%llu underrun", and the
// speaker plays on from where the tone stopped.  No xrun line anywhere
// else.  (The overrun line of the read cycle is proven on snd-aloop, where
// a starved pump meets the overrun in poll: case starve.)
int case_faults(Harness &h, const Args &) {
    constexpr uint32_t kRate = 48000;
    MicFile mic;
    if (!make_mic_file(h, kRate, 1, 6.0, mic)) {
        return 1;
    }
    const int card = attach(h, "product=USB Headset,rates=48000,mic-file=" + mic.path);
    if (card < 0) {
        return 1;
    }
    const std::size_t first = h.log().size();
    const CodedTone tone(kRate, 1000, 0.5, 71);
    HostSide host(12.0);
    HostUnit &u = host.add(0, h.region().ring(0, Direction::kSsw), h.region().ring(0, Direction::kSsr), &tone, kRate);
    Pumps pumps;
    h.open_unit(0, kRate, kRate, kRate, kRate);
    h.check(host.start(kHostPriority), "the host's unit runs");
    if (!h.connect_unit(0, pumps)) {
        h.dump_lines(first, "of the failed start");
        return 1;
    }
    const uint64_t connected = now_ns();
    sleep_ms(2000);

    const uint64_t a0 = now_ns();
    const uint64_t steady_received = u.received_count.load();
    u.draining.store(false);
    sleep_ms(900);
    const std::string cap_state = pcm_status(card, 0, 'c', "state");
    sleep_ms(100);
    u.draining.store(true);
    const uint64_t a1 = now_ns();
    sleep_ms(1000);
    const uint64_t mic_back = u.received_count.load();
    sleep_ms(1000);

    const uint64_t b0 = now_ns();
    u.feeding.store(false);
    sleep_ms(900);
    const std::string play_state = pcm_status(card, 0, 'p', "state");
    sleep_ms(100);
    const uint64_t resumed_at = u.fed.load();  // the first sample the pump writes after the gap
    u.feeding.store(true);
    const uint64_t b1 = now_ns();
    sleep_ms(2500);
    const uint64_t end = now_ns();
    h.close_unit(0, pumps);
    host.stop();
    h.check_all_released();
    const bool detached = h.check(headset_detach(kHeadset), "headset detached");

    const uint64_t second = 1000000000ULL;
    const XrunCount steady = h.xruns(first, connected + second, a0);
    const XrunCount stall = h.xruns(first, a0, a1 + second);
    const XrunCount between = h.xruns(first, a1 + second, b0);
    const XrunCount dry = h.xruns(first, b0, b1 + second);
    const XrunCount after = h.xruns(first, b1 + second, end);
    h.check(steady.total() == 0 && between.total() == 0 && after.total() == 0,
            "no xrun line in the steady stretches (%d before, %d between, %d after the faults)", steady.total(),
            between.total(), after.total());
    // A device held below real time by a loaded machine fills SSR more
    // slowly than the stall lasts, and lets the host's surplus pile up in
    // SSW, which the pump plays out before the device can run dry: the two
    // streams' states then tell nothing.  Its pace over the first 2 s is
    // what the microphone delivered into SSR.
    const double pace =
        static_cast<double>(steady_received) / (static_cast<double>(a0 - connected) / 1e9 * static_cast<double>(kRate));
    if (pace >= kFaultsPaceLeast || cap_state == "XRUN") {
        h.check(cap_state == "XRUN" && stall.total() == 0,
                "SSR not read for 1 s: the capture stream is in %s; %d underrun, %d wait underrun, %d overrun lines",
                cap_state.c_str(), stall.underruns, stall.wait_underruns, stall.overruns);
    }
    if (pace >= kFaultsPaceLeast || play_state == "XRUN") {
        h.check(play_state == "XRUN" && dry.underruns >= 1 && dry.overruns == 0,
                "SSW not fed for 1 s: the playback stream is in %s; %d underrun, %d wait underrun, %d overrun lines",
                play_state.c_str(), dry.underruns, dry.wait_underruns, dry.overruns);
    }
    if (pace < kFaultsPaceLeast && (cap_state != "XRUN" || play_state != "XRUN")) {
        h.inconclusive(
            "the device delivered %.2f of real time before the faults (%.2f needed): the capture stream "
            "was in %s after SSR's stall and the playback stream in %s after SSW's, which a device that "
            "slow does not decide",
            pace, kFaultsPaceLeast, cap_state.c_str(), play_state.c_str());
    }
    report("the device delivered %.2f of real time into SSR before the faults", pace);
    const int failed = h.count_lines(first, "exit thread");
    h.check(failed == 0, "no pump ended (%d 'exit thread' lines)", failed);

    const Alignment a = align(u.received.data(), u.received.size(), 1, Source::looped(mic.first));
    const bool mic_ok = a.segments.size() >= 2 && a.segments.front().length >= kRate && a.end == u.received.size() &&
                        a.segments.back().at <= mic_back;
    h.check(mic_ok,
            "SSR: in one piece before the stall, broken by the overrun, in one piece again from 1 s after "
            "the host read again (sample %llu) to the end: %s",
            static_cast<unsigned long long>(mic_back), describe(a, kRate).c_str());
    Wav wav;
    if (detached && read_recording(h, 0, wav)) {
        // The segment that goes on from the sample the pump wrote first after
        // the gap, and what the underrun cost before it: snd-usb-audio does not
        // send the last packet of a stream that runs dry.
        const Alignment r = align(wav.samples.data(), wav.frames(), 1, Source::tone(tone));
        std::size_t resumed = r.segments.size();
        uint64_t lost = 0;
        for (std::size_t k = 0; k < r.segments.size() && resumed == r.segments.size(); ++k) {
            const Segment &s = r.segments[k];
            if (s.from <= resumed_at && resumed_at < s.from + s.length) {
                resumed = k;
            } else if (k > 0) {
                const Segment &prev = r.segments[k - 1];
                lost += s.from - std::min(s.from, prev.from + prev.length);
            }
        }
        if (resumed < r.segments.size() && resumed > 0) {
            const Segment &prev = r.segments[resumed - 1];
            lost += r.segments[resumed].from - std::min(r.segments[resumed].from, prev.from + prev.length);
        }
        const uint64_t taken = u.taken.load();
        const Played p = played_part(r, taken, kRate, resumed);
        const uint64_t unplayed = taken - std::min(taken, p.main.from + p.main.length);
        const bool play_ok = !r.segments.empty() && r.segments.front().from == 0 && r.end == wav.frames() && p.ok &&
                             lost <= kRate / 100 && unplayed <= uint64_t{kUnplayedPeriods} * kRate / 100;
        h.check(play_ok,
                "speaker: the tone from its start; from the sample the pump wrote first after the gap "
                "(%llu) in one piece to the end; %llu samples lost to the underrun before it, %llu never played "
                "(the pump took %llu): %s",
                static_cast<unsigned long long>(resumed_at), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(unplayed), static_cast<unsigned long long>(taken),
                describe(r, kRate).c_str());
    }
    return h.verdict(first);
}

// Four units on one headset with four speaker/microphone pairs: unit u
// opens PCM device u of the card.  Each unit's tone (500, 1000, 1500 and
// 2000 Hz, each coded differently) goes out of its own SSW to its own
// speaker and comes back from its own microphone (the emulator echoes each
// pair's speaker) into its own SSR, exactly and in one piece: all that the
// speaker played, less what was on its way back at close; no xrun line
// after start-up; all four close cleanly.
int case_four_units(Harness &h, const Args &) {
    constexpr uint32_t kRate = 48000;
    constexpr int kUnits = 4;
    constexpr unsigned kSteadyMs = 30000;
    const int card = attach(h, "pairs=4,rates=48000,mic=echo");
    if (card < 0) {
        return 1;
    }
    const std::size_t first = h.log().size();
    std::vector<std::unique_ptr<CodedTone>> tones;
    HostSide host(34.0);
    for (int unit = 0; unit < kUnits; ++unit) {
        const std::size_t at = h.log().size();
        tones.push_back(std::make_unique<CodedTone>(kRate, 500U * static_cast<uint32_t>(unit + 1), 0.5,
                                                    60U + static_cast<uint32_t>(unit)));
        if (h.open_unit(unit, kRate, kRate, kRate, kRate) == 0) {
            check_discovery(h, at, card, unit, false);
        }
        host.add(unit, h.region().ring(unit, Direction::kSsw), h.region().ring(unit, Direction::kSsr),
                 tones.back().get(), kRate);
    }
    h.check(host.start(kHostPriority), "the host's units run");
    Pumps pumps[kUnits];
    for (int unit = 0; unit < kUnits; ++unit) {
        h.connect_unit(unit, pumps[unit]);
    }
    const uint64_t connected = now_ns();
    if (h.failures() != 0) {
        h.dump_lines(first, "of the failed start");
    }
    sleep_ms(static_cast<unsigned>(kStartupSeconds * 1000));
    PumpCpu cpu0[kUnits];
    for (int unit = 0; unit < kUnits; ++unit) {
        cpu0[unit] = pump_cpu(pumps[unit]);
    }
    sleep_ms(kSteadyMs);
    for (int unit = 0; unit < kUnits; ++unit) {
        const PumpCpu used = cpu_used(cpu0[unit], pump_cpu(pumps[unit]));
        report("unit %d: pump CPU over %u s of streaming: playback %.1f ms, capture %.1f ms", unit, kSteadyMs / 1000,
               static_cast<double>(used.playback) / 1e6, static_cast<double>(used.capture) / 1e6);
    }
    const uint64_t end = now_ns();
    for (int unit = 0; unit < kUnits; ++unit) {
        h.close_unit(unit, pumps[unit]);
    }
    host.stop();
    h.check_all_released();
    const bool detached = h.check(headset_detach(kHeadset), "headset detached");

    const XrunCount xr = h.xruns(first, connected + static_cast<uint64_t>(kStartupSeconds * 1e9), end);
    h.check(xr.total() == 0, "xrun lines after start-up: %d underrun, %d wait underrun, %d overrun", xr.underruns,
            xr.wait_underruns, xr.overruns);
    // Each SSR is judged against what its own speaker played: the emulated
    // device falls behind real time when the machine running the guest is
    // loaded (0.95 of it seen while other guests ran), and the echo can only
    // bring back what was played.
    const double seconds = static_cast<double>(end - connected) / 1e9;
    std::size_t played_least = SIZE_MAX;
    for (int unit = 0; unit < kUnits; ++unit) {
        const HostUnit &u = host.unit(static_cast<std::size_t>(unit));
        const CodedTone &tone = *tones[static_cast<std::size_t>(unit)];
        const std::string name = "unit " + std::to_string(unit) + " (" + std::to_string(tone.hz()) + " Hz)";
        h.check(u.dropped.load() == 0, "%s: the recording had room for all SSR samples", name.c_str());
        Wav wav;
        std::size_t played = 0;
        if (h.check(detached && read_recording(h, unit, wav), "%s: speaker %d's recording read", name.c_str(), unit)) {
            judge_recording(h, name + " speaker " + std::to_string(unit), wav, 1, kRate, tone, u.taken.load());
            played = wav.frames();
        }
        played_least = std::min(played_least, played);
        const Alignment a = align(u.received.data(), u.received.size(), 1, Source::tone(tone));
        const auto in_flight = static_cast<std::size_t>((kEchoInFlightSeconds + kEchoInFlightShare * seconds) * kRate);
        expect_unbroken(h, name + " SSR, the echo of its own speaker", a, u.received.size(),
                        played > in_flight ? played - in_flight : 0, kRate, kEchoSilenceAllowed);
    }
    const double kept = static_cast<double>(played_least) / (seconds * kRate);
    if (kept >= kDeviceShareLeast) {
        report("the emulated device kept %.2f of real time (each speaker played at least %zu samples in %.1f s)", kept,
               played_least, seconds);
    } else {
        h.inconclusive(
            "the emulated device kept only %.2f of real time (each speaker played at least %zu samples in "
            "%.1f s; %.2f needed for the run to prove anything): the machine running the guest held it back",
            kept, played_least, seconds, kDeviceShareLeast);
    }
    return h.verdict(first);
}

}  // namespace sysdrive
