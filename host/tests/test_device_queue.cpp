// The device's playback queue from the kernel's status text, and the probe
// that samples it off the turns.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/device_queue.h"

namespace alsa_usb_host {
namespace {

// The layout of the kernel's status file of a substream.
std::string status_text(const std::string &state, long pid, long delay, long hw_ptr, long appl_ptr) {
    return "state: " + state + "\nowner_pid   : " + std::to_string(pid) +
           "\ntrigger_time: 81.123456789\ntstamp      : 90.000000001\ndelay       : " + std::to_string(delay) +
           "\navail       : 2880\navail_max   : 3360\n-----\nhw_ptr      : " + std::to_string(hw_ptr) +
           "\nappl_ptr    : " + std::to_string(appl_ptr) + "\n";
}

struct QueueCase {
    const char *name;
    std::string text;
    std::optional<int64_t> frames;
};

constexpr long kOwner = 4242;

class QueueText : public ::testing::TestWithParam<QueueCase> {};

TEST_P(QueueText, FramesQueuedOrUnknown) { EXPECT_EQ(queued_frames(GetParam().text, kOwner), GetParam().frames); }

INSTANTIATE_TEST_SUITE_P(
    Kernel, QueueText,
    ::testing::Values(
        // Running: delay, which counts what the driver holds beyond appl_ptr - hw_ptr.
        QueueCase{"Running", status_text("RUNNING", kOwner, 1010, 48000, 48960), 1010},
        QueueCase{"Draining", status_text("DRAINING", kOwner, 200, 48000, 48200), 200},
        // Not running: the kernel gives delay 0; the pointers tell what is queued.
        QueueCase{"Prepared", status_text("PREPARED", kOwner, 0, 0, 960), 960},
        QueueCase{"XrunPointerBehind", status_text("XRUN", kOwner, 0, 48960, 48000), 0},
        QueueCase{"AnotherProcesssPcm", status_text("RUNNING", kOwner + 1, 1010, 48000, 48960), std::nullopt},
        QueueCase{"Closed", "closed\n", std::nullopt},
        QueueCase{"SetUpOnly", status_text("SETUP", kOwner, 0, 0, 0), std::nullopt},
        QueueCase{"Garbled", "state: RUNNING\nowner_pid   : 4242\ndelay       : 12x\n", std::nullopt},
        QueueCase{"Cut", "state: RUNNING\nowner_pid   : 42", std::nullopt}),
    [](const ::testing::TestParamInfo<QueueCase> &param) { return param.param.name; });

TEST(QueueText, PathNamesThePlaybackSideOfCardAndDevice) {
    EXPECT_EQ(playback_device_dir("/proc/asound", 2, 3), "/proc/asound/card2/pcm3p");
}

// Waits up to 3 s (twelve of the probe's samples) for `want`.
bool reads(const DeviceQueueProbe &probe, std::size_t index, std::optional<int64_t> want) {
    for (int i = 0; i < 300; ++i) {
        if (probe.frames(index) == want) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The probe reads each unit's device of the card it is given, and there the
// substream of this process, whichever it is: a card number taken back, a
// file gone or another owner make the figure unknown again.
TEST(QueueProbe, ReadsEachUnitsDeviceOfTheCardItIsGiven) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("alsa-usb-host-queue." + std::to_string(getpid()));
    const long me = static_cast<long>(getpid());
    const auto path = [&](int device, int sub) {
        return playback_device_dir(root.string(), 3, device) + "/sub" + std::to_string(sub) + "/status";
    };
    for (const int device : {0, 2}) {
        for (const int sub : {0, 1}) {
            std::filesystem::create_directories(std::filesystem::path(path(device, sub)).parent_path());
        }
    }
    const auto write = [&](int device, const std::string &text, int sub = 0) { std::ofstream(path(device, sub)) << text; };
    // Device 0: another program holds sub0, the library's PCM is sub1.
    write(0, status_text("RUNNING", me + 7, 3000, 0, 3000));
    write(0, status_text("RUNNING", me, 960, 0, 960), 1);
    write(2, status_text("RUNNING", me, 1440, 0, 1440));
    write(2, "closed\n", 1);
    {
        DeviceQueueProbe probe(root.string(), {0, 2});
        EXPECT_EQ(probe.frames(0), std::nullopt) << "no card yet";
        probe.set_card(3);
        EXPECT_TRUE(reads(probe, 0, 960));
        EXPECT_TRUE(reads(probe, 1, 1440));
        EXPECT_EQ(probe.frames(2), std::nullopt) << "no third unit";
        write(2, status_text("RUNNING", me + 1, 1440, 0, 1440));
        EXPECT_TRUE(reads(probe, 1, std::nullopt)) << "another process's substream";
        std::filesystem::remove(path(0, 1));
        EXPECT_TRUE(reads(probe, 0, std::nullopt)) << "a file that is gone";
        write(0, status_text("PREPARED", me, 0, 0, 480), 1);
        EXPECT_TRUE(reads(probe, 0, 480));
        probe.set_card(-1);
        EXPECT_TRUE(reads(probe, 0, std::nullopt)) << "no card";
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace alsa_usb_host
