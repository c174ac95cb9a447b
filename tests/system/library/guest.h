// What the driver reads and runs in the guest besides the library: the
// pump threads of this process, its open sound devices, the kernel's view
// of the cards, the rig's rig-headset command and the emulator's
// recordings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sysdrive {

// ---- threads of this process
struct Task {
    pid_t tid = 0;
    std::string name;
    int policy = -1;  // SCHED_OTHER 0, SCHED_FIFO 1, ...
    int rt_priority = -1;
};
std::vector<Task> tasks();
// Tasks named `name` that are not in `known`.
std::vector<Task> new_tasks(const std::string &name, const std::vector<Task> &known);
bool task_alive(pid_t tid);
// Nanoseconds of CPU the thread has used, or -1 once it has ended.
int64_t task_cpu_ns(pid_t tid);
// The CPU time of the whole process and of each of its threads now.  The
// process's time also holds what threads used before they ended, so two
// snapshots tell how much the threads that ended in between used after the
// first one.
struct CpuSnapshot {
    int64_t process = 0;
    std::vector<std::pair<pid_t, int64_t>> threads;
};
CpuSnapshot cpu_snapshot();
int64_t cpu_of_ended_threads(const CpuSnapshot &before, const CpuSnapshot &after);

// What this process holds, from /proc/self: resident memory (VmRSS),
// threads, open descriptors (of any kind).
struct ProcessCounts {
    long rss_kib = -1;
    long anon_kib = -1;  // RssAnon: the heap and stacks, without mapped files and shared memory
    int threads = -1;
    int fds = -1;
    // Bytes the program holds allocated: the C library's count (mallinfo2),
    // or AddressSanitizer's where it replaces the allocator.  The anonymous
    // RSS also holds stack pages and what the allocator keeps after a free,
    // and under the sanitizer its own shadow and bookkeeping, which grow
    // with every thread and allocation seen.
    long long heap_bytes = -1;
    bool heap_from_sanitizer = false;
};
ProcessCounts process_counts();

// ---- files
// Descriptors of this process open on /dev/snd/pcm*.
int open_pcm_fds();
bool read_file(const std::string &path, std::string &text);
bool write_file(const std::string &path, const void *data, std::size_t size);
bool exists(const std::string &path);

// ---- cards as the kernel shows them
// "rate", "channels", "period_size", "buffer_size", "access", "format" of
// an open substream (from .../sub0/hw_params); empty when closed.
std::string hw_param(int card, int device, char direction, const std::string &key);
// "state" and "owner_pid" of an open substream (from .../sub0/status).
std::string pcm_status(int card, int device, char direction, const std::string &key);
std::string card_id(int card);

// ---- rig-headset (on PATH in the guest)
// The card number the headset got, or -1 (the reason went to stderr).
int headset_attach(const std::string &settings, const std::string &name);
bool headset_unplug(const std::string &name);
int headset_plug(const std::string &name);
bool headset_detach(const std::string &name);
std::string headset_dir(const std::string &name);

// ---- the emulator's WAV recordings (canonical 44-byte header)
struct Wav {
    uint32_t rate = 0;
    unsigned channels = 0;
    std::vector<int16_t> samples;  // interleaved
    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};
bool read_wav(const std::string &path, Wav &wav, std::string &error);

}  // namespace sysdrive
