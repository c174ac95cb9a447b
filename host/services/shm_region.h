// SharedRegion: the POSIX shared-memory object that holds every unit's two
// sample rings.
//
// Layout (all offsets in bytes from the start of the mapping):
//   0      RegionHeader: magic, version, size, and each ring's offset and
//          capacity, indexed [unit][direction]
//   4096   the rings, one after another, each cache-line aligned
// A ring's offset is what p_duasync_UnitGetReq hands to the library; it is
// never 0 because the header sits there.
//
// The object is named "/alsa-usb-host.<pid>" by default, so two hosts never
// collide and a leftover of a killed host can be recognised by its dead pid
// (remove_stale_regions).  The creator unlinks the name when it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "alsa_usb.h"
#include "services/fifo_ids.h"
#include "services/sample_ring.h"

namespace alsa_usb_host {

constexpr uint32_t kRegionMagic = 0x41555348;  // "AUSH"
constexpr uint32_t kRegionVersion = 1;
constexpr std::size_t kRegionHeaderBytes = 4096;
constexpr const char *kRegionPrefix = "/alsa-usb-host.";

struct RegionHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t size;
    uint32_t ring_offset[MAX_UNITS][kDirections];
    uint32_t ring_capacity[MAX_UNITS][kDirections];
};
static_assert(sizeof(RegionHeader) <= kRegionHeaderBytes, "header fits its page");

// Ring capacity, in samples, for each unit.  Both rings of a unit have the
// same capacity; a power of two.
struct RegionLayout {
    uint32_t capacity[MAX_UNITS];
};

// Capacity of eight 10 ms periods at `rate` Hz (at least 48000 Hz, because
// some devices are always run at 48000), rounded up to a power of two.
uint32_t capacity_for_rate(uint32_t rate);

// The default name of this process's region.
std::string default_region_name();

class SharedRegion {
public:
    // Creates a new object (fails if the name exists), sizes it, maps it and
    // builds the header and empty rings.  Returns nullptr and sets `error`.
    static SharedRegion *create(const std::string &name, const RegionLayout &layout, std::string &error);
    // Maps an existing object that a host created with `create`.
    static SharedRegion *attach(const std::string &name, std::string &error);

    ~SharedRegion();  // unmaps; unlinks the name if this object created it
    SharedRegion(const SharedRegion &) = delete;
    SharedRegion &operator=(const SharedRegion &) = delete;

    const std::string &name() const { return name_; }
    std::byte *base() const { return base_; }
    std::size_t size() const { return size_; }
    bool owner() const { return owner_; }
    const RegionHeader &header() const { return *reinterpret_cast<const RegionHeader *>(base_); }

    // The ring of a unit and direction; nullptr for a unit out of range.
    SampleRing *ring(int unit, Direction direction) const;
    // The ring at a byte offset, if a ring starts exactly there.
    SampleRing *ring_at(uint32_t offset) const;
    uint32_t ring_offset(int unit, Direction direction) const;

    // Removes the name now (the mapping stays valid); also done by the
    // destructor of the creator.  Idempotent.
    void unlink();

private:
    SharedRegion(std::string name, std::byte *base, std::size_t size, bool owner)
        : name_(std::move(name)), base_(base), size_(size), owner_(owner) {}

    std::string name_;
    std::byte *base_;
    std::size_t size_;
    bool owner_;
    bool unlinked_ = false;
};

// Unlinks every "/alsa-usb-host.<pid>" object whose pid is no longer a live
// process (left behind by a host that was killed).  Returns how many.
int remove_stale_regions();

}  // namespace alsa_usb_host
