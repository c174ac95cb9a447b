// alsa-usb-host run: the whole calling sequence of a host, with every way
// out closing what was opened.
//
//   --prefill asked of the library           nothing opened yet
//   check files and real-time scheduling
//   create the shared memory                 unlinked on every way out
//   per unit: open CSS (FIFOs), open USB     every touched unit is closed
//   create the recordings, put the lead of silence into SSW
//   set the priority, connect every unit
//   stream: the host units' turns once a period at absolute times of the
//           monotonic clock, a status line every second
//   close every unit, drain SSR, remove the shared memory, summary
//
// With --fifo-trace the rings' transfers are recorded from the moment they
// are emptied until every unit is closed, and written out after that.
// --reconnect's wait for the card is in run_reconnect.cpp, the status line
// and the summary in run_report.cpp.
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "app/pump_watch.h"
#include "app/realtime.h"
#include "app/run.h"
#include "services/fifo_ids.h"
#include "services/fifo_trace.h"

namespace alsa_usb_host {
namespace {

constexpr double kDeviceDrainSeconds = 0.15;  // the device's 80 ms buffer and some

}  // namespace

double now_seconds() { return static_cast<double>(now_ns()) / 1e9; }

std::string record_path(const Options &o, int unit) {
    if (o.units.size() == 1) {
        return o.record_path;
    }
    const std::size_t slash = o.record_path.rfind('/');
    std::size_t dot = o.record_path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        dot = o.record_path.size();
    }
    return o.record_path.substr(0, dot) + ".u" + std::to_string(unit) + o.record_path.substr(dot);
}

int Run::fail(int code, const std::string &message) {
    host_.output.sync();  // the library's lines first, then ours
    host_.console.end_status();
    host_.console.message("alsa-usb-host: " + message);
    return code;
}

int Run::interrupted() {
    const int signo = host_.signals.pending();
    return fail(128 + signo, std::string("interrupted by ") + signal_name(signo) + ", closing what was opened");
}

int Run::execute() {
    if (const char *missing = missing_for_run(host_.api)) {
        return fail(kExitFailure, o_.library_path + " has no " + missing + ": this build of the library cannot stream");
    }
    if (const int code = set_prefill(); code != kExitOk) {
        return code;
    }
    std::string error;
    if (o_.source == Source::kFile) {
        for (std::size_t i = 0; i < o_.units.size(); ++i) {
            readers_.push_back(SoundFileReader::open(o_.play_path, error));
            if (!readers_.back()) {
                return fail(kExitFile, error);
            }
        }
    }
    if (!o_.record_path.empty()) {
        for (int unit : o_.units) {
            if (!can_write_file(record_path(o_, unit), error)) {
                return fail(kExitFile, error);
            }
        }
    }
    if (!o_.fifo_trace_path.empty() && !can_write_file(o_.fifo_trace_path, error)) {
        return fail(kExitFile, error);
    }
    if (const int err = try_realtime_thread(o_.priority); err != 0) {
        return fail(kExitRealtime, realtime_refused_text(o_.priority, err));
    }
    if (stop_requested()) {
        return interrupted();
    }

    if (const int code = set_up_region(); code != kExitOk) {
        return code;
    }

    if (const int code = open_units(); code != kExitOk) {
        return code;
    }
    if (const int code = prepare_streams(); code != kExitOk) {
        return code;
    }
    if (const int code = connect_units(); code != kExitOk) {
        return code;
    }
    return stream();
}

// --prefill, before anything is opened: the fill is library-wide and
// applies to the pumps that connect creates (after a --reconnect too).  The
// library judges the value; a refusal is its line and a bad command line.
int Run::set_prefill() {
    if (!o_.prefill) {
        return kExitOk;
    }
    if (host_.api.set_playback_prefill == nullptr) {
        return fail(kExitFailure, o_.library_path +
                                      " has no libalsa_set_playback_prefill: this build of the library cannot take "
                                      "--prefill (without it the library keeps its 8 periods)");
    }
    const int result = host_.api.set_playback_prefill(*o_.prefill);
    if (result != 0) {
        return fail(kExitUsage, "the library refused --prefill " + std::to_string(*o_.prefill) +
                                    " (libalsa_set_playback_prefill returned " + std::to_string(result) +
                                    "; its line says why)");
    }
    return kExitOk;
}

// The program's own region, made for the rate asked for.  A region that the
// embedding process installed in the services before is used as it is: the
// library initialises the shared memory only once per process, so such a
// process keeps one region for all its runs.
int Run::set_up_region() {
    region_ = services_region();
    if (region_ == nullptr) {
        RegionLayout layout{};
        for (uint32_t &capacity : layout.capacity) {
            capacity = capacity_for_rate(o_.rate);
        }
        std::string error;
        owned_region_.reset(SharedRegion::create(default_region_name(), layout, error));
        if (!owned_region_) {
            return fail(kExitFailure, error);
        }
        region_ = owned_region_.get();
        services_use_region(region_);
    }
    for (int unit : o_.units) {
        SampleRing *ssr = region_->ring(unit, Direction::kSsr);
        SampleRing *ssw = region_->ring(unit, Direction::kSsw);
        if (ssr->attachments.load() != 0 || ssw->attachments.load() != 0) {
            return fail(kExitFailure, "unit " + std::to_string(unit) + ": its FIFOs are still held by the library");
        }
        // Nobody uses them: start both empty.
        ring_reset(*ssr);
        ring_reset(*ssw);
    }
    if (!o_.fifo_trace_path.empty()) {
        // Sized for --seconds (the options were refused where that does not
        // fit); until Ctrl-C the largest recording, the rest dropped and counted.
        std::size_t events = o_.seconds > 0 ? fifo_trace_events_for(o_.seconds, o_.units.size()) : kMaxTraceEvents;
        if (events == 0) {
            events = kMaxTraceEvents;
        }
        tracing_ = fifo_trace_start(events);
        if (!tracing_) {
            const std::size_t mib = (events * sizeof(TraceEvent) + (std::size_t{1} << 20) - 1) >> 20;
            return fail(kExitMemory, "no memory for the FIFO trace: its buffer of " + std::to_string(mib) +
                                         " MiB could not be allocated (ask for fewer --seconds or units)");
        }
    }
    return kExitOk;
}

int Run::open_units() {
    for (int unit : o_.units) {
        if (stop_requested()) {
            return interrupted();
        }
        touched_.push_back(unit);
        const UeConfig ue = unit_config(unit);
        int result = host_.api.pcm_open(CARD_TYPE_CSS, nullptr, &ue);
        if (result != 0) {
            return fail(kExitFailure, "unit " + std::to_string(unit) +
                                          ": the library could not attach its FIFOs (libalsa_pcm_open returned " +
                                          std::to_string(result) + ")");
        }
        if (stop_requested()) {
            return interrupted();
        }
        UsbRateConfig rates{o_.rate, o_.rate, 0, 0};
        host_.output.sync();
        const int found_before = host_.output.events().cards_found.load();
        result = host_.api.pcm_open(CARD_TYPE_USB, &rates, &ue);
        if (result != 0) {
            host_.output.sync();
            return open_failure(unit, result, host_.output.events().cards_found.load() != found_before);
        }
        rates_.push_back(rates);
    }
    return stop_requested() ? interrupted() : kExitOk;
}

// Whether the walk found a USB card at all is what the library printed
// while it walked; the card list is asked only to tell the person more.
int Run::open_failure(int unit, int result, bool found_usb) {
    if (!found_usb) {
        return fail(kExitNoCard, "no USB sound card found (libalsa_pcm_open returned " + std::to_string(result) +
                                     "; `alsa-usb-host list` shows the cards)");
    }
    const int card = host_.output.events().card_found.load();
    return fail(kExitFailure, "unit " + std::to_string(unit) + ": the library found USB card " + std::to_string(card) +
                                  " but could not open hw:" + std::to_string(card) + "," + std::to_string(unit) +
                                  " (libalsa_pcm_open returned " + std::to_string(result) + "; its lines say why)");
}

int Run::prepare_streams() {
    if (o_.source == Source::kLoopback && o_.drift_compensation) {
        host_.console.message(
            "alsa-usb-host: loopback: the microphone and the speaker run on the one device clock, "
            "so no drift compensation");
    }
    for (std::size_t i = 0; i < o_.units.size(); ++i) {
        const int unit = o_.units[i];
        const UsbRateConfig &rates = rates_[i];
        if (o_.source == Source::kFile && readers_[i]->rate() != rates.play_rate) {
            return fail(kExitFile, o_.play_path + " is sampled at " + std::to_string(readers_[i]->rate()) +
                                       " Hz but the device plays at " + std::to_string(rates.play_rate) +
                                       " Hz: convert the file, or ask for --rate " +
                                       std::to_string(readers_[i]->rate()));
        }
        if (o_.source == Source::kTone && o_.tone_hz * 2 >= rates.play_rate) {
            return fail(kExitUsage, "--tone " + general(o_.tone_hz) + " Hz is not below half the device's rate of " +
                                        std::to_string(rates.play_rate) + " Hz");
        }
        WavWriter *recorder = nullptr;
        if (!o_.record_path.empty()) {
            std::string error;
            recorders_.push_back(WavWriter::create(record_path(o_, unit), rates.cap_rate, error));
            if (!recorders_.back()) {
                return fail(kExitFile, error);
            }
            recorder = recorders_.back().get();
        }
        HostUnitSetup setup;
        setup.unit = unit;
        setup.ssw = region_->ring(unit, Direction::kSsw);
        setup.ssr = region_->ring(unit, Direction::kSsr);
        setup.play_rate = rates.play_rate;
        setup.cap_rate = rates.cap_rate;
        setup.source = o_.source;
        setup.tone_hz = o_.tone_hz;
        setup.file = o_.source == Source::kFile ? readers_[i].get() : nullptr;
        setup.recorder = recorder;
        setup.compensate = o_.drift_compensation;
        units_.push_back(std::make_unique<HostUnit>(setup));
        if (!units_.back()->compensation_ready()) {
            return fail(kExitMemory, "unit " + std::to_string(unit) + ": the drift compensator could not be made");
        }
        // The lead: SSW holds these periods of silence before the playback
        // pump starts, so that from then on it finds a whole period each
        // time the device has room, and waits in the device's poll rather
        // than in its 1 ms looks at SSW.
        units_.back()->lead(o_.ssw_lead);
    }
    return stop_requested() ? interrupted() : kExitOk;
}

int Run::connect_units() {
    (void)host_.api.set_appthread_priority(o_.priority);
    for (int unit : o_.units) {
        if (host_.api.pcm_connect(unit) != 0) {
            host_.output.sync();
            if (host_.output.events().thread_refused.load()) {
                return fail(kExitRealtime, realtime_refused_text(o_.priority, EPERM));
            }
            return fail(kExitFailure, "unit " + std::to_string(unit) + ": libalsa_pcm_connect returned -1");
        }
    }
    host_.output.sync();
    if (!streamed_) {
        started_ = now_seconds();
    }
    streamed_ = true;
    const int card = host_.output.events().card_found.load();
    watch_queues(card);
    std::string what = reconnects_ > 0 ? "reconnected: streaming unit" : "streaming unit";
    what += o_.units.size() > 1 ? "s" : "";
    for (int unit : o_.units) {
        what += " " + std::to_string(unit);
    }
    if (card >= 0) {
        what += " on card " + std::to_string(card);
    }
    what += " at " + std::to_string(rates_.front().play_rate) + " Hz";
    what += o_.seconds > 0 ? " for " + general(o_.seconds) + " s" : "";
    host_.console.message("alsa-usb-host: " + what + "; Ctrl-C stops");
    return kExitOk;
}

// The status line's device queues: the playback substreams of the card the
// library opened, each unit's PCM device.  Without the thread they read "-".
void Run::watch_queues(int card) {
    if (!queue_) {
        try {
            queue_ = std::make_unique<DeviceQueueProbe>("/proc/asound", o_.units);
        } catch (const std::exception &) {  // no memory or no thread: the run goes on without the figure
            return;
        }
    }
    queue_->set_card(card);
}

// Turn k is due at start + k periods and feeds the period that begins
// then; the first comes right after connect, while the playback pump is
// still writing its silence.  The loop runs SCHED_FIFO below the pumps for
// as long as it streams, as an engine's feeding thread should.
int Run::stream() {
    const ThreadPriority realtime(turn_priority(o_.priority));
    if (realtime.error() != 0) {
        host_.console.message(turn_priority_refused_text(turn_priority(o_.priority), realtime.error()));
    }
    turns_.restart(now_ns());
    double next_status = started_ + 1.0;
    double finished_at = 0;
    int code = kExitOk;
    while (true) {
        const uint32_t periods = turns_.wait();
        if (periods == 0) {
            continue;
        }
        const double now = now_seconds();
        if (stop_requested()) {
            code = interrupted();
            break;
        }
        bool all_finished = true;
        bool recording_failed = false;
        for (auto &unit : units_) {
            unit->turn(periods);
            all_finished = all_finished && unit->source_finished();
            recording_failed = recording_failed || unit->recording_failed();
        }
        note_drift();
        if (now >= next_status) {
            status_line(now - started_);
            next_status += 1.0;
        }
        if (const std::string stopped = stopped_pump(host_.api, o_.units); !stopped.empty()) {
            if (!o_.reconnect) {
                code = fail(kExitFailure, stopped);
                break;
            }
            if ((code = reconnect(stopped)) != kExitOk) {
                break;
            }
            next_status = now_seconds() + 1.0;
            turns_.restart(now_ns());  // the wait for the card is not lateness of the turns
            continue;
        }
        if (recording_failed) {
            code = fail(kExitFile, "writing the recording failed (disk full?); closing");
            break;
        }
        if (o_.seconds > 0 && now - started_ >= o_.seconds) {
            break;
        }
        if (o_.source == Source::kFile && all_finished) {
            // SSW is empty; let the device play out what it holds.
            finished_at = finished_at == 0 ? now : finished_at;
            if (now - finished_at >= kDeviceDrainSeconds) {
                break;
            }
        }
    }
    streamed_seconds_ = now_seconds() - started_;
    host_.console.end_status();
    teardown();
    summary();
    return trace_failed_ && code == kExitOk ? kExitFile : code;
}

void Run::close_units() {
    for (auto it = touched_.rbegin(); it != touched_.rend(); ++it) {
        (void)host_.api.pcm_close(*it);
    }
    touched_.clear();
    host_.output.sync();
}

// Idempotent; the destructor runs it too, so every way out of execute()
// closes the units and removes the shared memory.
void Run::teardown() {
    if (released_) {
        return;
    }
    released_ = true;
    queue_.reset();
    close_units();
    // The pumps have stopped: what is left in SSR still belongs in the
    // recording.
    for (auto &unit : units_) {
        unit->drain();
    }
    write_trace();
    if (region_) {
        int held = 0;
        for (int unit = 0; unit < MAX_UNITS; ++unit) {
            held += static_cast<int>(region_->ring(unit, Direction::kSsr)->attachments.load());
            held += static_cast<int>(region_->ring(unit, Direction::kSsw)->attachments.load());
        }
        if (held != 0) {
            host_.console.message("alsa-usb-host: warning: the library still holds " + std::to_string(held) +
                                  " FIFO handles after closing");
        }
    }
    if (owned_region_) {
        services_release();
        owned_region_.reset();  // unmaps and unlinks
    }
    region_ = nullptr;
    for (const auto &recorder : recorders_) {
        recorded_.push_back(recorder->samples());
    }
    recorders_.clear();  // completes the WAV headers
}

// Only after close: no pump transfers any more.
void Run::write_trace() {
    if (!tracing_) {
        return;
    }
    tracing_ = false;
    const TraceRecording recording = fifo_trace_stop();
    traced_ = recording.events.size();
    std::string error;
    if (!fifo_trace_write(o_.fifo_trace_path, recording, error)) {
        trace_failed_ = true;
        host_.console.message("alsa-usb-host: " + error);
    } else if (recording.dropped != 0) {
        host_.console.message("alsa-usb-host: the FIFO trace was full: " + std::to_string(recording.dropped) +
                              " transfers were not recorded");
    }
}

int run_command(const Options &options, HostContext &host) {
    Run run(options, host);
    return run.execute();
}

}  // namespace alsa_usb_host
