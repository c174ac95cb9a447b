// Creating, attaching, laying out and removing the shared-memory region.
#include "services/shm_region.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace alsa_usb_host {
namespace {

std::string errno_text(const char *what, const std::string &name) {
    return std::string(what) + " " + name + ": " + std::strerror(errno);
}

// Turns MAP_FAILED, which is not a null pointer, into nullptr so that callers have one failure
// value to test; errno is still mmap's for errno_text. MAP_SHARED is what lets every process that
// maps the object see the same rings.
std::byte *map_fd(int fd, std::size_t size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::byte *>(p);
}

// The ring code masks its indices with capacity - 1, which only works for a power of two;
// is_power_of_two also refuses 0.
bool valid_capacity(uint32_t capacity) { return is_power_of_two(capacity) && capacity <= kMaxRingCapacity; }

}  // namespace

// 44100 is raised to 48000, giving 8 * 480 = 3840 samples, rounded up to 4096; 96000 gives 7680,
// rounded up to 8192.
uint32_t capacity_for_rate(uint32_t rate) {
    const uint32_t effective = rate < 48000 ? 48000 : rate;
    return round_up_power_of_two(8 * (effective / 100));
}

std::string default_region_name() { return kRegionPrefix + std::to_string(getpid()); }

SharedRegion *SharedRegion::create(const std::string &name, const RegionLayout &layout, std::string &error) {
    // This sum must match the offsets handed out in the layout loop below, or the last rings would
    // lie outside the mapping. A capacity of 4096 takes 192 + 8192 = 8384 bytes a ring, so 16768 a
    // unit.
    std::size_t size = kRegionHeaderBytes;
    for (uint32_t capacity : layout.capacity) {
        if (!valid_capacity(capacity)) {
            error = "ring capacity " + std::to_string(capacity) + " is not a power of two up to " +
                    std::to_string(kMaxRingCapacity);
            return nullptr;
        }
        size += kDirections * ring_bytes(capacity);
    }

    // O_EXCL makes an existing name an error, so a region another process may be using is never
    // resized or formatted again.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        error = errno_text("cannot create shared memory", name);
        return nullptr;
    }
    std::byte *base = nullptr;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
        base = map_fd(fd, size);
    }
    if (base == nullptr) {
        // The message is built before close and shm_unlink, since either may overwrite errno. A
        // null base stands for a failed ftruncate as well as a failed mmap.
        error = errno_text("cannot size or map shared memory", name);
        (void)close(fd);
        (void)shm_unlink(name.c_str());
        return nullptr;
    }
    (void)close(fd);  // the mapping keeps the object alive

    auto *header = new (base) RegionHeader{};
    header->magic = kRegionMagic;
    header->version = kRegionVersion;
    header->size = size;
    // The mapping starts on a page boundary and ring_bytes is a multiple of 64, so each ring gets
    // the alignment SampleRing demands. With a capacity of 4096 the first two rings start at 4096
    // and 12480.
    std::size_t offset = kRegionHeaderBytes;
    for (uint32_t unit = 0; unit < MAX_UNITS; ++unit) {
        for (uint32_t dir = 0; dir < kDirections; ++dir) {
            const uint32_t capacity = layout.capacity[unit];
            header->ring_offset[unit][dir] = static_cast<uint32_t>(offset);
            header->ring_capacity[unit][dir] = capacity;
            (void)ring_format(base + offset, capacity, unit, dir);
            offset += ring_bytes(capacity);
        }
    }
    return new SharedRegion(name, base, size, true);
}

SharedRegion *SharedRegion::attach(const std::string &name, std::string &error) {
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) {
        error = errno_text("cannot open shared memory", name);
        return nullptr;
    }
    struct stat st {};
    // The size is checked before the header is read, because touching mapped pages beyond the end
    // of the object raises SIGBUS.
    if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kRegionHeaderBytes) {
        error = "shared memory " + name + " is too small to be a host region";
        (void)close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    std::byte *base = map_fd(fd, size);
    (void)close(fd);
    if (base == nullptr) {
        error = errno_text("cannot map shared memory", name);
        return nullptr;
    }
    const auto *header = reinterpret_cast<const RegionHeader *>(base);
    if (header->magic != kRegionMagic || header->version != kRegionVersion || header->size != size) {
        error = "shared memory " + name + " does not hold a host region of this version";
        (void)munmap(base, size);
        return nullptr;
    }
    // Not the owner: destroying this object unmaps the region but leaves the name to its creator.
    return new SharedRegion(name, base, size, false);
}

SharedRegion::~SharedRegion() {
    if (owner_) {
        unlink();
    }
    (void)munmap(base_, size_);
}

void SharedRegion::unlink() {
    // The flag keeps a creator that unlinked early from removing, in its destructor, a newer
    // object that has since taken the same name.
    if (!unlinked_) {
        (void)shm_unlink(name_.c_str());
        unlinked_ = true;
    }
}

uint32_t SharedRegion::ring_offset(int unit, Direction direction) const {
    if (unit < 0 || unit >= MAX_UNITS) {
        // 0 is never a ring's offset, so ring_at refuses it and ring() returns nullptr for a bad
        // unit without a check of its own.
        return 0;
    }
    return header().ring_offset[unit][static_cast<uint32_t>(direction)];
}

SampleRing *SharedRegion::ring(int unit, Direction direction) const { return ring_at(ring_offset(unit, direction)); }

SampleRing *SharedRegion::ring_at(uint32_t offset) const {
    // Only the offsets the header lists are rings; anything else (0, the
    // middle of a ring, past the end) is refused.
    for (const auto &unit_offsets : header().ring_offset) {
        for (uint32_t candidate : unit_offsets) {
            if (candidate != 0 && candidate == offset) {
                auto *ring = reinterpret_cast<SampleRing *>(base_ + offset);
                return ring->magic == kRingMagic ? ring : nullptr;
            }
        }
    }
    return nullptr;
}

int remove_stale_regions() {
    // POSIX shared-memory objects appear as files in /dev/shm on Linux.
    DIR *dir = opendir("/dev/shm");
    if (dir == nullptr) {
        return 0;
    }
    const std::string prefix = kRegionPrefix + 1;  // without the leading '/'
    int removed = 0;
    while (const dirent *entry = readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        char *end = nullptr;
        const long pid = std::strtol(file.c_str() + prefix.size(), &end, 10);
        // "alsa-usb-host.1234" yields 1234; a name with no digits after the prefix, or with
        // anything behind them as in "12a", is left alone.
        if (end == file.c_str() + prefix.size() || *end != '\0' || pid <= 0) {
            continue;
        }
        // ESRCH: no such process, so nobody can still be using the object.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            // A process that exists but belongs to another user makes kill fail with EPERM, so its
            // region is kept; so is one whose pid has been reused. shm_unlink wants the leading
            // slash that directory entries lack.
            if (shm_unlink(("/" + file).c_str()) == 0) {
                ++removed;
            }
        }
    }
    (void)closedir(dir);
    return removed;
}

}  // namespace alsa_usb_host
