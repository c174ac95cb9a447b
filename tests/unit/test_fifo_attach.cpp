// libalsa_pcm_open with CARD_TYPE_CSS: attaching a unit's SSR and SSW FIFOs.
#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "library_test.h"
#include "state/unit_table.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The recorded host calls show these ids in decimal: 0x10 appears as 16 and 0x11 as 17.
constexpr uint32_t kSsr = 0x10;
constexpr uint32_t kSsw = 0x11;

// UeConfig is filled by position as type, SSR id, SSW id, unit. The helper takes the unit first,
// so that most tests need to name nothing else.
UeConfig css_config(int8_t unit, int32_t unit_type = 2, uint32_t ssr = kSsr, uint32_t ssw = kSsw) {
    return UeConfig{unit_type, ssr, ssw, unit};
}

class FifoAttach : public support::LibraryTest {
protected:
    // An attach passes no rate settings, hence the null second argument.
    int attach(const UeConfig &ue) { return libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue); }
    void *fifo_at(uint32_t param_id) { return host.fifo(fake::location_for(param_id)); }
};

// Formats with %p, so the expected text follows the C library's own pointer format instead of a
// fixed guess. 32 bytes hold a 64-bit pointer written as 0x and 16 digits.
std::string ptr_text(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Pins the order of an attach: shared memory first, then for SSR and afterwards for SSW a location
// request followed by dspfifo_init on the address it returned. The unit id 513 is 0x201, type 2 in
// the high byte and unit 1 in the low one.
TEST_F(FifoAttach, FirstAttachInitialisesSharedMemoryAndFillsBothSlots) {
    host.offer_unit(kSsr, kSsw);
    support::StdoutCapture out;
    ASSERT_EQ(attach(css_config(1)), 0);
    EXPECT_THAT(host.calls(), ElementsAre("sharedmem_init", "p_duasync_UnitGetReq 513 16 0x2001", "dspfifo_init 0x2000",
                                          "p_duasync_UnitGetReq 513 17 0x2001", "dspfifo_init 0x2100"));
    EXPECT_EQ(alsa_usb::cssunit_read_fifo[1], fifo_at(kSsr));
    EXPECT_EQ(alsa_usb::cssunit_write_fifo[1], fifo_at(kSsw));
    EXPECT_EQ(alsa_usb::shm_ready, 1);
    EXPECT_THAT(out.lines(),
                ElementsAre("libalsa_pcm_open -> SSR ptr - value_array[0] 2000, value_array[1] 10, "
                            "fifo_css_shmem_ptr " + ptr_text(reinterpret_cast<void *>(0x2000)) + " ",
                            "",
                            "libalsa_pcm_open -> SSW ptr - value_array[0] 2100, value_array[1] 11, "
                            "fifo_css_shmem_ptr " + ptr_text(reinterpret_cast<void *>(0x2100)) + " ",
                            " libalsa_pcm_open -> cssunit_write_fifo[index]" + ptr_text(fifo_at(kSsw))));
    EXPECT_THAT(alsa.calls(), IsEmpty()) << "attaching makes no ALSA call";
}

// A failed initialisation must leave shm_ready at 0, so that the next attach tries again; a
// successful one must stop later attaches from repeating it.
TEST_F(FifoAttach, SharedMemoryIsInitialisedOncePerProcessAndRetriedAfterAFailure) {
    host.offer_unit(kSsr, kSsw);
    host.offer_unit(0x20, 0x21);
    // Only the first call is scripted to fail, with -7; the attach reports this as -5.
    host.script_sharedmem_init({-7});
    {
        support::StdoutCapture out;
        EXPECT_EQ(attach(css_config(0)), -5);
        EXPECT_THAT(out.lines(), ElementsAre("failed to initialize shared memory"));
    }
    EXPECT_EQ(host.count("p_duasync_UnitGetReq"), 0) << "no request without shared memory";
    EXPECT_EQ(alsa_usb::shm_ready, 0);
    support::StdoutCapture out;
    EXPECT_EQ(attach(css_config(0)), 0);
    EXPECT_EQ(attach(css_config(1, 2, 0x20, 0x21)), 0);
    // The failed try and the good one make two. The attach of unit 1 finds shm_ready set and adds
    // none.
    EXPECT_EQ(host.count("sharedmem_init"), 2) << "tried again once, then never more";
}

// Four units attach at the same time, each with its own pair of ids: unit 0 uses 0x10 and 0x11,
// unit 3 uses 0x16 and 0x17. Whichever thread comes first, the others must neither initialise
// again nor fail.
TEST_F(FifoAttach, TwoFirstAttachesAtOnceInitialiseSharedMemoryOnce) {
    for (uint32_t u = 0; u < 4; ++u) {
        host.offer_unit(0x10 + 2 * u, 0x11 + 2 * u);
    }
    support::StdoutCapture out;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int8_t u = 0; u < 4; ++u) {
        // The unit number is captured by value because the loop changes u while earlier threads
        // may still be starting.
        threads.emplace_back([&, u] {
            const UeConfig ue = css_config(u, 2, 0x10U + 2U * static_cast<uint32_t>(u),
                                           0x11U + 2U * static_cast<uint32_t>(u));
            // Threads only count failures in the atomic; the check is made once all of them have
            // been joined.
            failures += attach(ue) != 0 ? 1 : 0;
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(host.count("sharedmem_init"), 1);
}

// A second attach still asks the host for both locations, but a slot that already holds a handle
// is not initialised again. That is why only the two requests are expected, with no dspfifo_init
// and no new sharedmem_init.
TEST_F(FifoAttach, AttachingTwiceKeepsTheFirstHandles) {
    host.offer_unit(kSsr, kSsw);
    ASSERT_EQ(attach(css_config(2)), 0);
    void *first_ssr = alsa_usb::cssunit_read_fifo[2];
    void *first_ssw = alsa_usb::cssunit_write_fifo[2];
    // The host now answers with other FIFOs; the held slots keep theirs.
    host.reset();
    host.offer_unit(kSsr, kSsw);
    support::StdoutCapture out;
    ASSERT_EQ(attach(css_config(2)), 0);
    EXPECT_THAT(host.calls(), ElementsAre("p_duasync_UnitGetReq 514 16 0x2001", "p_duasync_UnitGetReq 514 17 0x2001"));
    EXPECT_EQ(alsa_usb::cssunit_read_fifo[2], first_ssr);
    EXPECT_EQ(alsa_usb::cssunit_write_fifo[2], first_ssw);
    EXPECT_EQ(out.lines().back(), " libalsa_pcm_open -> cssunit_write_fifo[index]" + ptr_text(first_ssw));
}

// A request fails either by a negative result or by a zero address, even with a positive result
// such as 4. An SSR failure ends the attach with both slots empty. An SSW failure comes after the
// SSR slot was filled, and that slot is not rolled back.
TEST_F(FifoAttach, FailedRequestsReturnMinusFiveAndKeepWhatWasDone) {
    const struct {
        const char *name;
        fake::Answer ssr;
        fake::Answer ssw;
        const char *line;
        bool ssr_filled;
    } cases[] = {
        {"SsrNegative", {-3, fake::location_for(kSsr), 0}, {0, fake::location_for(kSsw), 0},
         "error getting SSR FIFO: -3", false},
        {"SsrZeroAddress", {4, 0, 0}, {0, fake::location_for(kSsw), 0}, "error getting SSR FIFO: 4", false},
        {"SswNegative", {0, fake::location_for(kSsr), 0}, {-9, fake::location_for(kSsw), 0},
         "error getting SSW FIFO: -9", true},
        {"SswZeroAddress", {0, fake::location_for(kSsr), 0}, {1, 0, 0}, "error getting SSW FIFO: 1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both the fake host and the library's own state are cleared, or a slot filled by one case
        // would show up in the next.
        host.reset();
        support::reset_library_state();
        host.answer(kSsr, c.ssr);
        host.answer(kSsw, c.ssw);
        // Both FIFOs exist in every case, so a failure can only come from the scripted answer and
        // not from dspfifo_init.
        host.add_fifo(fake::location_for(kSsr));
        host.add_fifo(fake::location_for(kSsw));
        support::StdoutCapture out;
        EXPECT_EQ(attach(css_config(0)), -5);
        EXPECT_EQ(out.lines().back(), c.line);
        EXPECT_EQ(alsa_usb::cssunit_read_fifo[0] != nullptr, c.ssr_filled);
        EXPECT_EQ(alsa_usb::cssunit_write_fifo[0], nullptr);
    }
}

TEST_F(FifoAttach, TheSswRequestReusesTheArrayOfTheSsrAnswer) {
    // An SSW answer that leaves value_array untouched still sees the SSR
    // address in it, as the array is not cleared between the two.
    host.answer(kSsr, fake::Answer{0, fake::location_for(kSsr), 7});
    host.add_fifo(fake::location_for(kSsr));
    support::StdoutCapture out;
    // Parameter 0x99 is given no answer in this test. Its request is expected to report -1, and
    // the attach to fail on that.
    EXPECT_EQ(attach(css_config(0, 2, kSsr, 0x99)), -5);
    EXPECT_EQ(out.lines().back(), "error getting SSW FIFO: -1");
}

// The id is built as a signed 16-bit value from the low byte of the type and the unit. Type 0x80
// gives 0x8000, which reads as -32768; type 0xFF with unit 2 gives 0xFF02, or -254; type 0x1234
// keeps only 0x34 and gives 0x3401.
TEST_F(FifoAttach, UnitIdCarriesTheUnitTypeInItsHighByte) {
    const struct {
        int32_t unit_type;
        int8_t unit;
        int unit_id;
    } cases[] = {{2, 1, 0x201}, {0, 0, 0}, {0x7F, 3, 0x7F03}, {0x80, 0, -32768}, {0xFF, 2, -254}, {0x1234, 1, 0x3401}};
    host.offer_unit(kSsr, kSsw);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unit_type);
        support::StdoutCapture out;
        ASSERT_EQ(attach(css_config(c.unit, c.unit_type)), 0);
        const auto calls = host.calls();
        const std::string expected = "p_duasync_UnitGetReq " + std::to_string(c.unit_id) + " 17 0x2001";
        // The call record grows over the cases, but each case has a different id, so its SSW
        // request must occur exactly once. Units that come up again still send the request
        // although their slots are filled.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), expected), 1) << expected;
    }
}

// The first attach fills the SSR slot and fails on SSW with -5. Once the host has the FIFO, the
// same call succeeds, so a caller can simply repeat a failed attach.
TEST_F(FifoAttach, NoFifoFromTheHostIsAFailureAndTheSlotIsRetried) {
    // The host answers a location but dspfifo_init gives no FIFO for it.
    host.answer(kSsr, fake::Answer{0, fake::location_for(kSsr), 0});
    host.answer(kSsw, fake::Answer{0, fake::location_for(kSsw), 0});
    host.add_fifo(fake::location_for(kSsr));
    {
        support::StdoutCapture out;
        EXPECT_EQ(attach(css_config(0)), -5);
        EXPECT_EQ(out.lines().back(), "libalsa_pcm_open: host gave no SSW FIFO for location 2100");
    }
    EXPECT_EQ(alsa_usb::cssunit_write_fifo[0], nullptr);
    EXPECT_NE(alsa_usb::cssunit_read_fifo[0], nullptr);
    host.add_fifo(fake::location_for(kSsw));
    support::StdoutCapture out;
    EXPECT_EQ(attach(css_config(0)), 0);
    // One call for SSR, one for SSW that gave nothing, and one for the SSW retry.
    EXPECT_EQ(host.count("dspfifo_init"), 3) << "only the empty slot is initialised again";
    EXPECT_NE(alsa_usb::cssunit_write_fifo[0], nullptr);
}

}  // namespace

namespace {

// A close of the unit on another thread may release the slots while an
// attach fills them: the attach's line names the handle it filled, read
// under the lock the close takes, never a slot the close is clearing
// (ThreadSanitizer's build reports such a read).
TEST_F(FifoAttach, AnAttachDuringACloseOfTheUnitNamesTheHandleItFilled) {
    host.offer_unit(kSsr, kSsw);
    // Worked out once, as the host hands out the same FIFO for this location in every round.
    const std::string line = " libalsa_pcm_open -> cssunit_write_fifo[index]" + ptr_text(fifo_at(kSsw));
    for (int round = 0; round < 50; ++round) {
        support::StdoutCapture out;
        // Closing must return 0 even when the attach has not filled anything yet.
        std::thread closer([] { EXPECT_EQ(libalsa_pcm_close(0), 0); });
        ASSERT_EQ(attach(css_config(0)), 0);
        closer.join();
        EXPECT_THAT(support::grep(out.lines(), "cssunit_write_fifo[index]"), ElementsAre(line));
        // Empties the slots if the attach finished last, so that the next round has to fill them
        // again.
        EXPECT_EQ(libalsa_pcm_close(0), 0);
    }
}

}  // namespace
