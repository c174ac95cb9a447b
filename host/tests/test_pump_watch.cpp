// The run command's message for a pump that ended by itself: each code the
// library's header lists is put into what it means for that pump, never
// "write failed" for a code that came from the pump's start, and the
// capture pump's code is given as the playback pump's is.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/pump_watch.h"

namespace alsa_usb_host {
namespace {

// The units' states as the fake libalsa_pcm_status reports them.
std::map<int, UnitStatus> g_status;

int fake_status(int unit, UnitStatus *status) {
    const auto it = g_status.find(unit);
    if (it == g_status.end()) {
        return -1;
    }
    *status = it->second;
    return 0;
}

UnitStatus ended(PumpKind kind, int code) {
    UnitStatus s{};
    s.playback_pump = PUMP_RUNNING;
    s.capture_pump = PUMP_RUNNING;
    if (kind == PumpKind::kPlayback) {
        s.playback_pump = PUMP_ENDED;
        s.playback_error = code;
    } else {
        s.capture_pump = PUMP_ENDED;
        s.capture_error = code;
    }
    return s;
}

struct Case {
    PumpKind kind;
    int code;
    const char *message;  // the whole message
};

class PumpEnd : public ::testing::TestWithParam<Case> {};

TEST_P(PumpEnd, SaysWhatTheCodeMeans) {
    const Case &c = GetParam();
    g_status = {{0, UnitStatus{}}, {2, ended(c.kind, c.code)}};
    LibraryApi api;
    api.pcm_status = fake_status;
    EXPECT_EQ(stopped_pump(api, {0, 2}), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PumpEnd,
    ::testing::Values(
        // At start: the unit's PCM, its period, its poll descriptors.
        Case{PumpKind::kPlayback, -9,
             "the library's playback pump stopped: the unit has no playback PCM (-9); closing"},
        Case{PumpKind::kCapture, -9,
             "the library's capture pump stopped: the unit has no capture PCM, or it vanished while the pump ran "
             "(-9); closing"},
        Case{PumpKind::kPlayback, -105,
             "the library's playback pump stopped: the device's period does not fit the pump's buffers (-105); "
             "closing"},
        Case{PumpKind::kCapture, -105,
             "the library's capture pump stopped: the device's period does not fit the pump's buffers (-105); "
             "closing"},
        Case{PumpKind::kPlayback, -22,
             "the library's playback pump stopped: the PCM gave no poll descriptors at start, or a write was "
             "refused as invalid (-22); closing"},
        Case{PumpKind::kCapture, -12,
             "the library's capture pump stopped: no memory for the PCM's poll descriptors (-12); closing"},
        // In the loop: the transfer or poll.
        Case{PumpKind::kPlayback, -5,
             "the library's playback pump stopped: I/O error: a write failed, poll reported an error outside an "
             "underrun, or the poll descriptors were unreadable at start (-5); closing"},
        Case{PumpKind::kCapture, -5,
             "the library's capture pump stopped: I/O error: a read failed, poll reported an error outside an "
             "overrun, or the poll descriptors were unreadable at start (-5); closing"},
        Case{PumpKind::kCapture, -11,
             "the library's capture pump stopped: a read found no data though poll reported some (-11); closing"},
        Case{PumpKind::kPlayback, -19,
             "the library's playback pump stopped: the device is gone (unplugged?) (-19); closing"},
        Case{PumpKind::kCapture, -77, "the library's capture pump stopped: the PCM is in a bad state (-77); closing"},
        // A code the table does not name is still given.
        Case{PumpKind::kPlayback, -71, "the library's playback pump stopped: a write failed (-71); closing"},
        Case{PumpKind::kCapture, -71, "the library's capture pump stopped: a read failed (-71); closing"}),
    [](const ::testing::TestParamInfo<Case> &param) {
        return std::string(param.param.kind == PumpKind::kPlayback ? "Playback" : "Capture") +
               std::to_string(-param.param.code);
    });

TEST(PumpWatch, RunningPumpsAndUnitsWithoutStatusAreNotStopped) {
    UnitStatus running{};
    running.playback_pump = PUMP_RUNNING;
    running.capture_pump = PUMP_RUNNING;
    g_status = {{0, running}, {1, UnitStatus{}}};  // unit 3: the library cannot report on it
    LibraryApi api;
    api.pcm_status = fake_status;
    EXPECT_EQ(stopped_pump(api, {0, 1, 3}), "");
}

// Both pumps of a unit ended: the playback pump's code is the one given,
// the capture pump's code never takes its place.
TEST(PumpWatch, EachPumpReportsItsOwnCode) {
    UnitStatus both = ended(PumpKind::kPlayback, -19);
    both.capture_pump = PUMP_ENDED;
    both.capture_error = -5;
    g_status = {{1, both}};
    LibraryApi api;
    api.pcm_status = fake_status;
    EXPECT_EQ(stopped_pump(api, {1}),
              "the library's playback pump stopped: the device is gone (unplugged?) (-19); closing");
    g_status = {{1, ended(PumpKind::kCapture, -105)}};
    EXPECT_NE(stopped_pump(api, {1}).find("capture pump stopped: the device's period does not fit"), std::string::npos);
}

}  // namespace
}  // namespace alsa_usb_host
