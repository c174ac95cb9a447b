// The status query behind the run command's check for a stopped pump, and
// the words for the codes a pump ends on.
#include "app/pump_watch.h"

#include <cerrno>

namespace alsa_usb_host {

// The codes are those alsa_usb.h lists for UnitStatus.playback_error and
// capture_error.  Some have more than one source (a write may fail with any
// code, -5 also comes from poll or from the poll descriptors at start), so
// the words name each source the table gives for that code.
std::string pump_end_reason(PumpKind kind, int code) {
    const bool playback = kind == PumpKind::kPlayback;
    switch (code) {
        case -EBADF:  // -9
            return playback ? "the unit has no playback PCM"
                            : "the unit has no capture PCM, or it vanished while the pump ran";
        case -ENOBUFS:  // -105
            return "the device's period does not fit the pump's buffers";
        case -EINVAL:  // -22
            return playback ? "the PCM gave no poll descriptors at start, or a write was refused as invalid"
                            : "the PCM gave no poll descriptors at start, or a read was refused as invalid";
        case -ENOMEM:  // -12
            return "no memory for the PCM's poll descriptors";
        case -EIO:  // -5
            return playback ? "I/O error: a write failed, poll reported an error outside an underrun, or the "
                              "poll descriptors were unreadable at start"
                            : "I/O error: a read failed, poll reported an error outside an overrun, or the "
                              "poll descriptors were unreadable at start";
        case -ENODEV:  // -19
            return "the device is gone (unplugged?)";
        case -EBADFD:  // -77
            return "the PCM is in a bad state";
        case -EAGAIN:  // -11
            return playback ? "a write found no room though poll reported some"
                            : "a read found no data though poll reported some";
        case 0:
            return "no code recorded";
        default:
            return playback ? "a write failed" : "a read failed";
    }
}

namespace {

std::string stopped_text(PumpKind kind, int code) {
    return std::string("the library's ") + (kind == PumpKind::kPlayback ? "playback" : "capture") +
           " pump stopped: " + pump_end_reason(kind, code) + " (" + std::to_string(code) + "); closing";
}

}  // namespace

std::string stopped_pump(const LibraryApi &api, const std::vector<int> &units) {
    for (const int unit : units) {
        UnitStatus status{};
        if (api.pcm_status(unit, &status) != 0) {
            continue;  // the library printed why; a unit it cannot report on is not one that stopped
        }
        if (status.playback_pump == PUMP_ENDED) {
            return stopped_text(PumpKind::kPlayback, status.playback_error);
        }
        if (status.capture_pump == PUMP_ENDED) {
            return stopped_text(PumpKind::kCapture, status.capture_error);
        }
    }
    return "";
}

}  // namespace alsa_usb_host
