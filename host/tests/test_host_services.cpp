// The eight host services as libalsa-usb uses them: shared-memory setup,
// FIFO requests, handles, and the transfer calls' limits.  Every test leaves
// no shared-memory object behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alsa_usb_host_services.h"
#include "services/capture_gaps.h"
#include "services/fifo_ids.h"
#include "services/services.h"

namespace alsa_usb_host {
namespace {

// Linux shows POSIX shared memory as files in /dev/shm. The name brings its own leading slash, so
// it can be appended as it is.
bool shm_exists(const std::string &name) { return std::filesystem::exists("/dev/shm" + name); }

// The type goes into the high byte and the index into the low one: type 2, unit 1 gives 0x0201.
// The masks make index -1 arrive as 255, and type 0x80 sets the sign bit, so the id is negative.
int16_t unit_id(int unit_type, int unit) { return static_cast<int16_t>(((unit_type & 0xFF) << 8) | (unit & 0xFF)); }

// Gives all units the same capacity; a test that wants them to differ changes single entries
// afterwards.
RegionLayout layout_of(uint32_t capacity) {
    RegionLayout layout{};
    for (uint32_t &c : layout.capacity) {
        c = capacity;
    }
    return layout;
}

// A region of its own for each test, installed in the services.
class HostServices : public ::testing::Test {
protected:
    // The order matters: the region is created, then installed in the services, and only then can
    // sharedmem_init hand out a handle to it. The pid in the name keeps test processes running
    // side by side apart.
    void SetUp() override {
        name_ = "/alsa-usb-host-test." + std::to_string(getpid());
        std::string error;
        RegionLayout layout = layout_of(1024);
        // One unit gets another size, so that an answer taken from the wrong unit's entry is
        // noticed.
        layout.capacity[3] = 4096;
        region_.reset(SharedRegion::create(name_, layout, error));
        ASSERT_NE(region_, nullptr) << error;
        services_use_region(region_.get());
        ASSERT_EQ(sharedmem_init(&handle_), 0);
    }
    void TearDown() override {
        // The services use the region without owning it, so they have to let go before the fixture
        // destroys it. Destroying the creator's region also removes its name, which the last check
        // confirms for every test of the fixture.
        services_release();
        region_.reset();
        EXPECT_FALSE(shm_exists(name_));
    }

    // Goes the library's way from unit and parameter to a FIFO: the request gives a location, and
    // dspfifo_init turns that into an attached handle, which the caller releases with
    // dspfifo_deinit. A refused request leaves location 0, which gives a null handle, so callers
    // assert on the result.
    DspFifoHandle fifo(int unit, uint32_t param) {
        uint32_t value[2] = {0, 0};
        EXPECT_EQ(p_duasync_UnitGetReq(unit_id(kCssUnitType, unit), param, DUASYNC_REQ_FIFO, value), 0);
        return dspfifo_init(&handle_, value[0]);
    }

    std::string name_;
    std::unique_ptr<SharedRegion> region_;
    ShmHandle handle_{};
};

TEST_F(HostServices, EveryUnitHasTwoDistinctNonZeroFifosOfItsCapacity) {
    // Collects the locations of all rings; a location given out twice would make the set smaller
    // than 2 * MAX_UNITS at the end.
    std::set<uint32_t> locations;
    for (int unit = 0; unit < MAX_UNITS; ++unit) {
        for (uint32_t param : {kSsrParamId, kSswParamId}) {
            uint32_t value[2] = {0, 0};
            ASSERT_EQ(p_duasync_UnitGetReq(unit_id(kCssUnitType, unit), param, DUASYNC_REQ_FIFO, value), 0);
            EXPECT_NE(value[0], 0U);
            EXPECT_EQ(value[1], unit == 3 ? 4096U : 1024U);
            locations.insert(value[0]);

            // The handle is the address of the ring itself, so it can be compared with what the
            // region says for this unit and direction.
            auto *ring = static_cast<SampleRing *>(dspfifo_init(&handle_, value[0]));
            ASSERT_NE(ring, nullptr);
            EXPECT_EQ(ring, region_->ring(unit, param == kSsrParamId ? Direction::kSsr : Direction::kSsw));
            EXPECT_EQ(dspfifo_samples_available(ring), 0U);
            EXPECT_EQ(dspfifo_samples_free(ring), value[1]);
            dspfifo_deinit(ring);
        }
    }
    EXPECT_EQ(locations.size(), 2U * MAX_UNITS);
}

// One refused request and the status it must give; what names the case and becomes part of the
// test's name.
struct BadRequest {
    const char *what;
    int16_t unit_id;
    uint32_t param_id;
    uint32_t request;
    int status;
};

class HostServicesRefuse : public HostServices, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(HostServicesRefuse, RequestWithNegativeStatusAndNoLocation) {
    const BadRequest &c = GetParam();
    uint32_t value[2] = {0, 0};
    EXPECT_EQ(p_duasync_UnitGetReq(c.unit_id, c.param_id, c.request, value), c.status);
    EXPECT_EQ(value[0], 0U);
}

// A wrong request code gives -EINVAL even with a good unit and parameter; an unknown unit or
// parameter gives -ENOENT. Each row is wrong in one respect only, so its status has one cause.
INSTANTIATE_TEST_SUITE_P(
    Table, HostServicesRefuse,
    ::testing::Values(BadRequest{"other request code", unit_id(kCssUnitType, 0), kSsrParamId, 0x2002, -EINVAL},
                      BadRequest{"request code 0", unit_id(kCssUnitType, 0), kSswParamId, 0, -EINVAL},
                      BadRequest{"unit index 4", unit_id(kCssUnitType, 4), kSsrParamId, DUASYNC_REQ_FIFO, -ENOENT},
                      BadRequest{"unit index -1", unit_id(kCssUnitType, -1), kSsrParamId, DUASYNC_REQ_FIFO,
                                 -ENOENT},
                      BadRequest{"other unit type", unit_id(2, 1), kSsrParamId, DUASYNC_REQ_FIFO, -ENOENT},
                      BadRequest{"negative unit id", unit_id(0x80, 1), kSswParamId, DUASYNC_REQ_FIFO, -ENOENT},
                      BadRequest{"unknown parameter", unit_id(kCssUnitType, 1), 0x5353, DUASYNC_REQ_FIFO, -ENOENT},
                      BadRequest{"parameter 0", unit_id(kCssUnitType, 1), 0, DUASYNC_REQ_FIFO, -ENOENT}),
    [](const auto &test_case) {
        std::string name = test_case.param.what;
        for (char &ch : name) {
            // GoogleTest takes only letters, digits and underscores in these names, and they must
            // be unique: "unit index -1" becomes unit_index__1, next to unit_index_4. The cast is
            // needed because isalnum is undefined for negative char values.
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST_F(HostServices, RequestsBeforeSharedMemoryExistsAreRefused) {
    // Undoes the installation made by SetUp. TearDown releases a second time, so a release with
    // nothing installed must do no harm.
    services_release();
    uint32_t value[2] = {0, 0};
    EXPECT_EQ(p_duasync_UnitGetReq(unit_id(kCssUnitType, 0), kSsrParamId, DUASYNC_REQ_FIFO, value), -ENODEV);
    EXPECT_EQ(value[0], 0U);
}

TEST_F(HostServices, FifoInitRefusesLocationsThatAreNoRing) {
    const uint32_t ring0 = region_->ring_offset(0, Direction::kSsr);
    // Location 0, places 64 bytes either side of a real ring, the first offset past the end, and
    // the largest 32-bit value, where adding any size in 32 bits would wrap round to a small
    // offset.
    for (uint32_t location : {0U, ring0 + 64, ring0 - 64, static_cast<uint32_t>(region_->size()), 0xFFFFFFFFU}) {
        EXPECT_EQ(dspfifo_init(&handle_, location), nullptr) << location;
    }
    // The location is valid in both calls, so the refusals come from the handle: one that was
    // never initialized, and none at all.
    ShmHandle zero{};
    EXPECT_EQ(dspfifo_init(&zero, ring0), nullptr);
    EXPECT_EQ(dspfifo_init(nullptr, ring0), nullptr);
}

TEST_F(HostServices, HandleOfAReplacedRegionIsRefused) {
    const uint32_t ring0 = region_->ring_offset(0, Direction::kSsr);
    const ShmHandle old = handle_;
    // Region and offsets stay the same, so an old handle can be told from a new one by its
    // generation alone.
    services_use_region(region_.get());  // a new installation, new generation
    ShmHandle stale = old;
    EXPECT_EQ(dspfifo_init(&stale, ring0), nullptr);
    // Initializing again is the way back: the same location is accepted once the handle belongs to
    // the current installation.
    ASSERT_EQ(sharedmem_init(&handle_), 0);
    EXPECT_NE(dspfifo_init(&handle_, ring0), nullptr);
}

TEST_F(HostServices, DeinitReleasesAttachmentsAndIgnoresNull) {
    auto *ssr = static_cast<SampleRing *>(fifo(1, kSsrParamId));
    ASSERT_NE(ssr, nullptr);
    // The attachment was made by dspfifo_init inside fifo(); the count is kept in the ring itself.
    EXPECT_EQ(ssr->attachments.load(), 1U);
    dspfifo_deinit(nullptr);
    EXPECT_EQ(ssr->attachments.load(), 1U);
    dspfifo_deinit(ssr);
    EXPECT_EQ(ssr->attachments.load(), 0U);
    dspfifo_deinit(ssr);  // one release too many does not underflow
    EXPECT_EQ(ssr->attachments.load(), 0U);
}

// The library checks the counts first; a caller that does not is clipped,
// and a short read yields silence instead of stale samples.
TEST_F(HostServices, TransfersNeverOverrunTheFifo) {
    DspFifoHandle ssw = fifo(0, kSswParamId);
    ASSERT_NE(ssw, nullptr);
    std::vector<int16_t> in(1500, 1234);
    // Only 1024 of the 1500 samples fit, and the return value says so; the caller learns of the
    // clipping from nothing else.
    EXPECT_EQ(dspfifo_write(ssw, in.data(), 1500), 1024);
    EXPECT_EQ(dspfifo_samples_free(ssw), 0U);
    EXPECT_EQ(dspfifo_samples_available(ssw), 1024U);

    // Filled with -1 so that samples set to silence can be told from samples left untouched.
    std::vector<int16_t> out(1500, -1);
    // The return value counts real samples only. The other 476 places, 1024 to 1499, are filled
    // with zeros and not reported.
    EXPECT_EQ(dspfifo_read(ssw, out.data(), 1500), 1024);
    EXPECT_EQ(out[1023], 1234);
    EXPECT_EQ(out[1024], 0);
    EXPECT_EQ(out[1499], 0);

    // Without a FIFO the two queries answer 0, so a caller that checks the counts first moves
    // nothing, while the transfers themselves return an error.
    EXPECT_EQ(dspfifo_samples_available(nullptr), 0U);
    EXPECT_EQ(dspfifo_samples_free(nullptr), 0U);
    EXPECT_EQ(dspfifo_read(nullptr, out.data(), 1), -EINVAL);
    EXPECT_EQ(dspfifo_write(nullptr, in.data(), 1), -EINVAL);
    dspfifo_deinit(ssw);
}

// The capture pump writes SSR through dspfifo_write, which times its
// writes; the playback pump's reads of SSW and the host's own transfers on
// the rings are not timed.  Attaching SSR anew starts a new count.
TEST_F(HostServices, OnlyTheCapturePumpsWritesAreTimed) {
    DspFifoHandle ssr = fifo(2, kSsrParamId);
    DspFifoHandle ssw = fifo(2, kSswParamId);
    ASSERT_NE(ssr, nullptr);
    ASSERT_NE(ssw, nullptr);
    std::vector<int16_t> period(100, 7);
    ASSERT_EQ(dspfifo_write(ssr, period.data(), 100), 100);
    // The sleep lasts at least 30 ms but may take longer on a busy machine, so the gap is checked
    // against a lower bound only.
    usleep(30000);
    ASSERT_EQ(dspfifo_write(ssr, period.data(), 100), 100);
    // The take also clears the figure, which lets the checks below expect 0.
    EXPECT_GE(capture_gap_take(2), 30000000U);

    ASSERT_EQ(dspfifo_write(ssw, period.data(), 100), 100);
    usleep(30000);
    ASSERT_EQ(dspfifo_read(ssw, period.data(), 100), 100);
    ASSERT_EQ(dspfifo_write(ssw, period.data(), 100), 100);
    EXPECT_EQ(capture_gap_take(2), 0U) << "SSW's transfers are not the capture pump's";

    // The first attachment is still held here: it is the attach that starts the count anew, not a
    // release before it. Both handles are the same ring and each needs its own release.
    DspFifoHandle again = fifo(2, kSsrParamId);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(dspfifo_write(again, period.data(), 100), 100);
    EXPECT_EQ(capture_gap_take(2), 0U) << "the wait since the write before the new attach is no gap";
    dspfifo_deinit(again);
    dspfifo_deinit(ssw);
    dspfifo_deinit(ssr);
}

// A second mapping of the same object sees what the first one wrote: the
// FIFOs really are in shared memory.
TEST_F(HostServices, AnotherMappingSharesTheRings) {
    std::string error;
    // Attaching maps the object by name a second time in this process, at another address, so a
    // ring that held plain pointers into its region would fail here.
    std::unique_ptr<SharedRegion> other(SharedRegion::attach(name_, error));
    ASSERT_NE(other, nullptr) << error;
    EXPECT_FALSE(other->owner());
    const int16_t in[3] = {5, -6, 7};
    ASSERT_EQ(ring_write(*region_->ring(2, Direction::kSsr), in, 3), 3U);
    int16_t out[3] = {};
    ASSERT_EQ(ring_read(*other->ring(2, Direction::kSsr), out, 3), 3U);
    EXPECT_EQ(std::vector<int16_t>(out, out + 3), std::vector<int16_t>(in, in + 3));
    // The attached mapping goes first, while the creator still lives: had it removed the name,
    // later processes could no longer attach.
    other.reset();
    EXPECT_TRUE(shm_exists(name_)) << "only the creator removes the name";
}

TEST(SharedRegionSetup, AttachRefusesWhatIsNoHostRegion) {
    const std::string name = "/alsa-usb-host-test-foreign." + std::to_string(getpid());
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The object is given a size but no contents, so it reads as zeros: it can be opened, yet
    // holds no valid header.
    ASSERT_EQ(ftruncate(fd, 8192), 0);
    close(fd);
    std::string error;
    EXPECT_EQ(SharedRegion::attach(name, error), nullptr);
    EXPECT_NE(error.find("does not hold a host region"), std::string::npos) << error;
    shm_unlink(name.c_str());
    // With the name gone there is nothing to open, and that too must end in a null result.
    EXPECT_EQ(SharedRegion::attach(name, error), nullptr);
}

TEST(SharedRegionSetup, CreateRefusesAnExistingNameAndBadCapacities) {
    const std::string name = "/alsa-usb-host-test-twice." + std::to_string(getpid());
    std::string error;
    std::unique_ptr<SharedRegion> first(SharedRegion::create(name, layout_of(256), error));
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(SharedRegion::create(name, layout_of(256), error), nullptr);
    // The name is new, so the refusal is due to the capacity, 1000 being no power of two. No
    // object may stay behind under that name.
    EXPECT_EQ(SharedRegion::create(name + "x", layout_of(1000), error), nullptr);
    EXPECT_FALSE(shm_exists(name + "x"));
    EXPECT_NE(error.find("power of two"), std::string::npos) << error;
}

// Without an installed region sharedmem_init makes the process's default
// one, under the name that marks it as this process's.
TEST(SharedRegionSetup, DefaultRegionIsCreatedOnceAndReleased) {
    // Unlike the fixture's region, this one is made by the services themselves, so releasing them
    // has to destroy it and remove its name.
    const std::string name = default_region_name();
    ShmHandle a{};
    ShmHandle b{};
    ASSERT_EQ(sharedmem_init(&a), 0);
    EXPECT_TRUE(shm_exists(name));
    ASSERT_EQ(sharedmem_init(&b), 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "a second init attaches to the same region";
    ASSERT_NE(services_region(), nullptr);
    EXPECT_EQ(services_region()->header().ring_capacity[0][0], capacity_for_rate(48000));
    services_release();
    EXPECT_FALSE(shm_exists(name));
    EXPECT_EQ(services_region(), nullptr);
}

TEST(SharedRegionSetup, CapacityIsEightPeriodsRoundedUp) {
    // Periods are 10 ms: 48000 gives 8 * 480 = 3840 samples, and the next power of two is 4096.
    // For 8000 the sum alone would be 640, so the result shows the lower limit on the rate.
    EXPECT_EQ(capacity_for_rate(8000), 4096U);   // run at 48000 at least
    EXPECT_EQ(capacity_for_rate(48000), 4096U);  // 3840
    EXPECT_EQ(capacity_for_rate(96000), 8192U);  // 7680
    EXPECT_EQ(capacity_for_rate(192000), 16384U);
}

TEST(SharedRegionSetup, StaleRegionsOfDeadProcessesAreRemoved) {
    // A child that ends at once supplies a pid that was real and is now unused. It leaves through
    // _exit so that it doesn't run the exit handlers copied from the test program.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    // Until it is waited for, an ended child still holds its pid and would count as existing.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    // What a killed host leaves: an object named for a pid that is gone.
    const std::string dead = kRegionPrefix + std::to_string(child);
    const int fd = shm_open(dead.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // A region named for this running process stands beside the dead one and must survive the
    // clean-up.
    const std::string alive = default_region_name();
    std::string error;
    std::unique_ptr<SharedRegion> mine(SharedRegion::create(alive, layout_of(64), error));
    ASSERT_NE(mine, nullptr) << error;

    // At least one, not exactly one: earlier runs that were killed may have left regions that are
    // removed as well.
    EXPECT_GE(remove_stale_regions(), 1);
    EXPECT_FALSE(shm_exists(dead));
    EXPECT_TRUE(shm_exists(alive));
}

}  // namespace
}  // namespace alsa_usb_host
