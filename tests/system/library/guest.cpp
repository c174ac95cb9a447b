// Threads, files, cards and the emulated headset; see guest.h.
#include "guest.h"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Takes stock of the running process and of the sound cards, mostly by parsing text under /proc.
// read_file is the base of the thread list, the memory counts and the card queries; the CPU
// accounting puts per-thread clocks on top of the thread list. The headset functions build shell
// commands with quoted arguments and judge them by exit status and output. Nothing is cached
// between calls, so each answer is a fresh look, and threads may come and go while one is taken.
#define ALSA_USB_HAS_ASAN 1
#endif
#endif
#if !defined(ALSA_USB_HAS_ASAN) && defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, while Clang answers through __has_feature above;
// either way process_counts has to ask the sanitizer's allocator.
#define ALSA_USB_HAS_ASAN 1
#endif
#ifdef ALSA_USB_HAS_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace sysdrive {
namespace {

// The CPU clock of any thread of this process: the kernel's encoding of a
// per-thread scheduler clock, the one pthread_getcpuclockid hands out.
clockid_t thread_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6U); }

// Runs `command` through the shell and returns what it printed on stdout.
bool run(const std::string &command, std::string &out) {
    // On failure `out` may still hold output, so callers have to look at the result before using
    // it.
    out.clear();
    FILE *p = popen(command.c_str(), "re");
    if (p == nullptr) {
        return false;
    }
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
        out.append(buffer, n);
    }
    // pclose waits for the shell and returns its wait status; 0 means a normal exit with code 0.
    const int status = pclose(p);
    // The newline a command ends its output with has to go, or card_number would refuse "2\n" as
    // not all digits.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return status == 0;
}

// Within single quotes the shell expands nothing, but a single quote cannot be escaped there. Each
// one therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

int card_number(bool ok, const std::string &out) {
    // Only a non-empty run of digits from a successful command counts as a card: "2" gives 2,
    // while "card 2" and an empty output give -1.
    if (!ok || out.empty() || out.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoi(out);
}

// The value after "key:" on a line of a /proc/asound file.
std::string proc_value(const std::string &path, const std::string &key) {
    std::string text;
    if (!read_file(path, text)) {
        return "";
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting at the first colon keeps later colons in the value.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string k = line.substr(0, colon);
        // Keys in these files may be padded before the colon, so "owner_pid   : 812" has to match
        // the key "owner_pid".
        while (!k.empty() && k.back() == ' ') {
            k.pop_back();
        }
        if (k == key) {
            std::string v = line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            return v;
        }
    }
    return "";
}

// Puts the value together byte by byte, so neither the machine's byte order nor the alignment of
// `p` matters. Each byte is widened to unsigned before its shift, which keeps p[3] << 24 out of a
// signed int's sign bit.
uint32_t le32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
unsigned le16(const unsigned char *p) { return unsigned{p[0]} | unsigned{p[1]} << 8; }

}  // namespace

std::vector<Task> tasks() {
    std::vector<Task> list;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return list;
    }
    while (dirent *e = readdir(dir)) {
        // Thread directories are named by their number; this passes over "." and "..".
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        Task t;
        t.tid = static_cast<pid_t>(std::atoi(e->d_name));
        std::string stat;
        // A thread can end after readdir has named it; it is then left out instead of failing the
        // whole list.
        if (!read_file(std::string("/proc/self/task/") + e->d_name + "/stat", stat)) {
            continue;
        }
        const std::size_t open = stat.find('(');
        // A thread's name may itself contain spaces and parentheses, so it reaches up to the last
        // ')' of the line, and the numbered fields are counted from there.
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        t.name = stat.substr(open + 1, close - open - 1);
        // Fields after the name, numbered as in proc(5): 3 is the state,
        // 40 rt_priority, 41 policy.
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        // The text starts two characters after ')', past the separating space, so the first word
        // read is field 3.
        for (int k = 3; fields >> f; ++k) {
            if (k == 40) {
                t.rt_priority = std::atoi(f.c_str());
            } else if (k == 41) {
                t.policy = std::atoi(f.c_str());
                break;
            }
        }
        list.push_back(t);
    }
    closedir(dir);
    return list;
}

// Threads are told apart by tid, not by name, so a second unit's pumps are found while the first
// unit's, with the same names, are still running. Linux keeps 15 characters of a thread name; a
// longer `name` never matches.
std::vector<Task> new_tasks(const std::string &name, const std::vector<Task> &known) {
    std::vector<Task> found;
    for (const Task &t : tasks()) {
        bool old = false;
        for (const Task &k : known) {
            old = old || k.tid == t.tid;
        }
        if (!old && t.name == name) {
            found.push_back(t);
        }
    }
    return found;
}

bool task_alive(pid_t tid) { return exists("/proc/self/task/" + std::to_string(tid)); }

int64_t task_cpu_ns(pid_t tid) {
    timespec ts{};
    if (clock_gettime(thread_clock(tid), &ts) != 0) {
        return -1;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

CpuSnapshot cpu_snapshot() {
    CpuSnapshot s;
    timespec ts{};
    (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    s.process = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    for (const Task &t : tasks()) {
        // A thread that ended since it was listed gives -1 and is left out of the snapshot.
        const int64_t ns = task_cpu_ns(t.tid);
        if (ns >= 0) {
            s.threads.emplace_back(t.tid, ns);
        }
    }
    return s;
}

// Takes what the surviving threads used off the growth of the process's time. If the process went
// from 100 to 180, one survivor from 30 to 50 and a new thread stands at 10, then 180 - 100 - (20
// + 10) = 50 belongs to threads that ended.
int64_t cpu_of_ended_threads(const CpuSnapshot &before, const CpuSnapshot &after) {
    int64_t survivors = 0;
    for (const auto &[tid, ns] : after.threads) {
        // Marks a thread absent from the first snapshot; recorded times are not negative, so -1
        // cannot be mistaken for one.
        int64_t then = -1;
        for (const auto &[old_tid, old_ns] : before.threads) {
            then = old_tid == tid ? old_ns : then;
        }
        // A thread born in between used all of its time in between.
        survivors += then >= 0 ? ns - then : ns;
    }
    return after.process - before.process - survivors;
}

ProcessCounts process_counts() {
    ProcessCounts c;
#ifdef ALSA_USB_HAS_ASAN
    c.heap_bytes = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
    c.heap_from_sanitizer = true;
#else
    const struct mallinfo2 m = mallinfo2();
    // uordblks is what is in use within the arenas and hblkhd what large allocations have mapped
    // directly; either alone would miss part of the heap.
    c.heap_bytes = static_cast<long long>(m.uordblks + m.hblkhd);
#endif
    std::string text;
    if (read_file("/proc/self/status", text)) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // rfind with position 0 tests only for a prefix. The offsets 6 and 8 below are the
            // lengths of the labels, and atol skips the blanks before the number and stops at the
            // unit.
            if (line.rfind("VmRSS:", 0) == 0) {
                c.rss_kib = std::atol(line.c_str() + 6);
            } else if (line.rfind("RssAnon:", 0) == 0) {
                c.anon_kib = std::atol(line.c_str() + 8);
            } else if (line.rfind("Threads:", 0) == 0) {
                c.threads = std::atoi(line.c_str() + 8);
            }
        }
    }
    if (DIR *dir = opendir("/proc/self/fd")) {
        int n = 0;
        while (const dirent *e = readdir(dir)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
        c.fds = n - 1;  // the directory's own descriptor
    }
    return c;
}

// Returns -1 when the directory cannot be listed, so a caller that wants 0 does not take a failed
// look for a clean result.
int open_pcm_fds() {
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent *e = readdir(dir)) {
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminator, hence the byte held back for it. A target cut off at 255
        // characters still compares correctly, as only its first 12 count.
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0) {
            target[len] = 0;
            n += std::strncmp(target, "/dev/snd/pcm", 12) == 0 ? 1 : 0;
        }
    }
    closedir(dir);
    return n;
}

bool read_file(const std::string &path, std::string &text) {
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[65536];
    ssize_t n = 0;
    // Reads until end of file rather than asking for the size first, because files under /proc
    // report a size of 0. After the loop n is 0 at the end of the file and -1 on an error.
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return n == 0;
}

bool write_file(const std::string &path, const void *data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const auto *p = static_cast<const char *>(data);
    std::size_t done = 0;
    // write may accept less than it was offered, so the loop goes on from `done` until everything
    // is written or a call makes no progress.
    while (done < size) {
        const ssize_t w = write(fd, p + done, size - done);
        if (w <= 0) {
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    // close can report an error of an earlier write, so its result is part of the answer.
    return close(fd) == 0 && done == size;
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string hw_param(int card, int device, char direction, const std::string &key) {
    return proc_value(
        "/proc/asound/card" + std::to_string(card) + "/pcm" + std::to_string(device) + direction + "/sub0/hw_params",
        key);
}

std::string pcm_status(int card, int device, char direction, const std::string &key) {
    return proc_value(
        "/proc/asound/card" + std::to_string(card) + "/pcm" + std::to_string(device) + direction + "/sub0/status", key);
}

std::string card_id(int card) {
    std::string id;
    (void)read_file("/proc/asound/card" + std::to_string(card) + "/id", id);
    while (!id.empty() && id.back() == '\n') {
        id.pop_back();
    }
    return id;
}

int headset_attach(const std::string &settings, const std::string &name) {
    std::string out;
    const bool ok = run("rig-headset attach " + quoted(settings) + " " + quoted(name), out);
    return card_number(ok, out);
}

bool headset_unplug(const std::string &name) {
    std::string out;
    return run("rig-headset unplug " + quoted(name), out);
}

int headset_plug(const std::string &name) {
    std::string out;
    const bool ok = run("rig-headset plug " + quoted(name), out);
    return card_number(ok, out);
}

bool headset_detach(const std::string &name) {
    std::string out;
    return run("rig-headset detach " + quoted(name), out);
}

std::string headset_dir(const std::string &name) {
    std::string out;
    return run("rig-headset dir " + quoted(name), out) ? out : "";
}

bool read_wav(const std::string &path, Wav &wav, std::string &error) {
    std::string data;
    if (!read_file(path, data)) {
        error = "cannot read " + path;
        return false;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    // The length test comes first because the others read up to byte 43. The sample data has to
    // start at byte 44: a file with a longer fmt chunk or another chunk before "data" is refused.
    // Format tag 1 is PCM.
    if (data.size() < 44 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(p + 36, "data", 4) != 0 || le16(p + 20) != 1 || le16(p + 34) != 16) {
        error = path + " is not a 16-bit PCM WAV file with a 44-byte header";
        return false;
    }
    wav.channels = le16(p + 22);
    wav.rate = le32(p + 24);
    // The header may announce more than the file holds, so the smaller figure counts: 1000 bytes
    // announced in a 244-byte file give 200 bytes, or 100 samples. An odd last byte is dropped.
    const std::size_t bytes = std::min<std::size_t>(le32(p + 40), data.size() - 44);
    wav.samples.resize(bytes / 2);
    std::memcpy(wav.samples.data(), p + 44, wav.samples.size() * 2);
    return true;
}

}  // namespace sysdrive
