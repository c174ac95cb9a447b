// The device's playback queue, as the kernel shows it: the library keeps no
// count of what stands in the device, so the host reads the playback
// substream's /proc/asound/cardC/pcmDp/subS/status, the same figures that
// snd_pcm_status gives the PCM's owner.  A read of /proc takes the stream's
// lock in the kernel, so it is never made on the real-time turns: a thread
// of its own samples the files at normal priority and the status line only
// loads what it found last.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace alsa_usb_host {

// Frames queued before the next one written is played, from the text of a
// substream's status file: "delay" while the stream runs (it counts what the
// driver holds beyond the buffer too), appl_ptr - hw_ptr while it is
// prepared, paused or stopped by an xrun.  nullopt when the substream is
// closed, belongs to a process other than `owner` (another program's PCM
// that has the same card and device number), or the text is not understood.
std::optional<int64_t> queued_frames(std::string_view status_text, pid_t owner);

// "<root>/card<card>/pcm<device>p": its sub* folders are the playback
// substreams; "hw:C,D" opens the first one that is free, which is not
// always sub0 (snd-aloop has eight), so the probe looks for this process's.
std::string playback_device_dir(const std::string &root, int card, int device);

class DeviceQueueProbe {
public:
    static constexpr int kSampleMs = 250;

    // Samples the playback substream of each of `devices` (the units' PCM
    // device numbers) on the card set with set_card, every kSampleMs, owned
    // by this process.  `root` is /proc/asound but for tests.
    DeviceQueueProbe(std::string root, std::vector<int> devices);
    ~DeviceQueueProbe();  // stops and joins the thread
    DeviceQueueProbe(const DeviceQueueProbe &) = delete;
    DeviceQueueProbe &operator=(const DeviceQueueProbe &) = delete;

    // The card whose substreams are read from the next sample on; -1: none
    // (every reading is then unknown).  Never waits.
    void set_card(int card);
    // The latest reading of devices[index]; never waits.
    std::optional<int64_t> frames(std::size_t index) const;

private:
    void sample();
    void run();

    const std::string root_;
    const std::vector<int> devices_;
    const pid_t owner_;
    std::atomic<int> card_{-1};
    std::unique_ptr<std::atomic<int64_t>[]> frames_;  // -1: unknown
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace alsa_usb_host
