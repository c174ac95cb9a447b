// Runs inputs of the device fuzzer through the same driver without
// libFuzzer, so that any compiler builds it and a found input can be
// rerun under a debugger:
//   fuzz_device_replay                   every built-in seed
//   fuzz_device_replay FILE|DIR...       these inputs (a directory: its files)
//   fuzz_device_replay --write-seeds DIR the seeds as files, for a corpus
//   fuzz_device_replay --describe FILE   what the input describes, unrun
// Exits 77 when this process may not create SCHED_FIFO threads.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device_input.h"
#include "fuzz_driver.h"
#include "seeds.h"

namespace {

// Feeds the fuzz driver from built-in seeds or from files, and can also write the seeds out or
// print what a file decodes to. main() picks the mode: writing and describing finish before the
// driver is set up, while replaying sets it up once and then runs the inputs one after another in
// this process. Files and seeds both reach the driver as bytes, so they pass through the same
// decoder. A file that cannot be opened reads as an empty input.
std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A path that is not a directory is returned as it is. A directory is listed one level deep,
// without names that start with a dot. On failure it prints the reason and returns an empty list,
// which main() sees as nothing to run.
std::vector<std::string> files_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "%s: no such file or directory\n", path.c_str());
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        return {path};
    }
    std::vector<std::string> files;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        std::fprintf(stderr, "%s: cannot open the directory: %s\n", path.c_str(), std::strerror(errno));
        return {};
    }
    // readdir() returns null both at the end and on an error and leaves errno alone at the end, so
    // errno has to be 0 beforehand for the test after the loop to mean anything.
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            files.push_back(path + "/" + entry->d_name);
        }
    }
    if (errno != 0) {
        // A 32-bit build without large-file support cannot list a file
        // system's 64-bit inode numbers (EOVERFLOW): say so rather than
        // replaying nothing.
        std::fprintf(stderr, "%s: cannot read the directory: %s\n", path.c_str(), std::strerror(errno));
        // Drops the names read so far, so a partly read directory is not replayed as if it were
        // complete.
        files.clear();
    }
    closedir(dir);
    // The same order on every machine.
    std::sort(files.begin(), files.end());
    return files;
}

int write_seeds(const std::string &dir) {
    // The result is ignored because the directory may exist already. Only the last path component
    // is created; if the directory is still missing, opening the first seed's file fails and is
    // reported below.
    mkdir(dir.c_str(), 0755);
    for (const auto &[name, input] : fuzz::seeds()) {
        const std::vector<uint8_t> bytes = fuzz::encode(input);
        std::string path = dir;
        path += "/";
        path += name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
            return 1;
        }
    }
    return 0;
}

std::string printable(const std::string &s) {
    std::string out;
    for (const char c : s) {
        // Through unsigned char a byte such as 0xE9 prints as \xe9; a negative char would be
        // widened to ffffffe9. Quotes and backslashes are escaped too, so the closing quote of the
        // output is unambiguous.
        const auto byte = static_cast<unsigned char>(c);
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\' ? "\\x%02x" : "%c",
                      byte);
        out += escaped;
    }
    return "\"" + out + "\"";
}

void describe_caps(const char *direction, bool present, const fake::PcmCaps &caps) {
    std::printf("    %s%s: channels %u..%u, ", direction, present ? "" : " (absent)", caps.channels_min,
                caps.channels_max);
    // The same test as in the encoder: a nonzero maximum means a range, otherwise decode() has
    // left exactly one rate in the list.
    if (caps.rate_max != 0) {
        std::printf("rates %u..%u", caps.rate_min, caps.rate_max);
    } else {
        std::printf("rate %u", caps.rates.empty() ? 0U : caps.rates.front());
    }
    std::printf(", access%s%s%s%s, period %lu..%lu, buffer %lu..%lu, %d poll descriptors\n", caps.mmap ? " mmap" : "",
                caps.interleaved ? " interleaved" : "", caps.noninterleaved ? " noninterleaved" : "",
                caps.s16le ? ", S16_LE" : ", no S16_LE", static_cast<unsigned long>(caps.period_min),
                static_cast<unsigned long>(caps.period_max), static_cast<unsigned long>(caps.buffer_min),
                static_cast<unsigned long>(caps.buffer_max), caps.poll_count);
}

// Only decodes, so it can show an input that aborts the driver.
int describe(const std::string &path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    const fuzz::DeviceInput in = fuzz::decode(bytes.data(), bytes.size());
    std::printf("unit %d, rates asked %u/%u Hz%s%s%s\n", in.unit, in.play_rate_req, in.cap_rate_req,
                in.path_off ? ", usb path off" : "", in.speaker_off ? ", speaker off" : "",
                in.list_first ? ", a listing walk first" : "");
    for (const fake::CardSpec &card : in.cards) {
        std::printf("card %d id %s long name %s\n", card.number, printable(card.id).c_str(),
                    printable(card.longname).c_str());
        for (const fake::DeviceSpec &device : card.devices) {
            std::printf("  device %d id %s\n", device.number, printable(device.id).c_str());
            describe_caps("playback", device.has_playback, device.playback);
            describe_caps("capture", device.has_capture, device.capture);
        }
    }
    for (const fuzz::Fault &fault : in.faults) {
        std::printf("fault: %s gives %d on use %d%s\n", fault.call.c_str(), fault.code, fault.nth,
                    fault.nth == 0 ? " (every use)" : "");
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Both of these modes must come before init_driver(), which points standard output at
    // /dev/null unless the verbose variable is set: the description would vanish. They also work
    // without permission for real-time threads.
    if (args.size() == 2 && args[0] == "--write-seeds") {
        return write_seeds(args[1]);
    }
    if (args.size() == 2 && args[0] == "--describe") {
        return describe(args[1]);
    }
    if (!fuzz::init_driver()) {
        std::fprintf(stderr,
                     "SKIP: this process may not create SCHED_FIFO threads (run as root or raise "
                     "RLIMIT_RTPRIO)\n");
        return 77;
    }
    int runs = 0;
    if (args.empty()) {
        for (const auto &[name, input] : fuzz::seeds()) {
            // Progress goes to stderr, as standard output is silenced by now. The name is printed
            // before the run, so after an abort the last line tells which input caused it.
            std::fprintf(stderr, "seed %s\n", name.c_str());
            // Seeds are encoded and decoded again rather than passed as structures, so a run here
            // matches a replay of the file --write-seeds makes, including whatever the encoding
            // cuts.
            const std::vector<uint8_t> bytes = fuzz::encode(input);
            fuzz::run_input(bytes.data(), bytes.size());
            ++runs;
        }
    }
    for (const std::string &arg : args) {
        for (const std::string &file : files_of(arg)) {
            std::fprintf(stderr, "input %s\n", file.c_str());
            const std::vector<uint8_t> bytes = read_bytes(file);
            fuzz::run_input(bytes.data(), bytes.size());
            ++runs;
        }
    }
    // Reached only if no input aborted the process, so the count needs no tally of failures.
    std::fprintf(stderr, "%d inputs kept every property\n", runs);
    // Running nothing is a failure: a mistyped path or an empty directory on its own exits with 1
    // rather than passing.
    return runs > 0 ? 0 : 1;
}
