// The host's reading of libalsa-usb's report lines: exact texts, leading
// blanks included; near misses count for nothing.
#include <gtest/gtest.h>

#include <string>

#include "app/library_lines.h"

namespace alsa_usb_host {
namespace {

// Feeds single report lines to note_library_line and compares what it leaves in a LibraryEvents
// with the expected values. Each table row starts from a fresh LibraryEvents, so its numbers come
// from that one line alone. The card test instead passes a whole walk through one object, because
// its result depends on lines seen earlier.
struct Seen {
    uint64_t underruns = 0;
    uint64_t wait_underruns = 0;
    uint64_t overruns = 0;
    // Holds the code at the end of the line, -19 in the table's example, not a count; 0 means no
    // failure was reported.
    int playback_failed = 0;
    bool capture_failed = false;
    bool thread_refused = false;
};

struct LineCase {
    const char *line;
    // An empty {} keeps the defaults above, so such a row demands that nothing at all was noted.
    Seen seen;
};

class LibraryLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(LibraryLine, CountsExactlyWhatItSays) {
    LibraryEvents events;
    note_library_line(GetParam().line, events);
    const Seen &want = GetParam().seen;
    EXPECT_EQ(events.underruns.load(), want.underruns);
    EXPECT_EQ(events.wait_underruns.load(), want.wait_underruns);
    EXPECT_EQ(events.overruns.load(), want.overruns);
    EXPECT_EQ(events.playback_failed.load(), want.playback_failed);
    EXPECT_EQ(events.capture_failed.load(), want.capture_failed);
    EXPECT_EQ(events.thread_refused.load(), want.thread_refused);
}

// Seen is filled by position, so reordering its fields would shift these values. The leading
// number is not added up: "1000000005 underrun" counts 1.
INSTANTIATE_TEST_SUITE_P(
    Lines, LibraryLine,
    ::testing::Values(LineCase{"1000000005 underrun", {1, 0, 0, 0, false, false}},
                      LineCase{"5 wait underrun", {0, 1, 0, 0, false, false}},
                      LineCase{"123456789012 overrun", {0, 0, 1, 0, false, false}},
                      LineCase{"write to USB Spk failed, exit thread: -19", {0, 0, 0, -19, false, false}},
                      LineCase{"read failed, exit thread", {0, 0, 0, 0, true, false}},
                      LineCase{" pthread Creation Failed", {0, 0, 0, 0, false, true}},
                      // Near misses: no timestamp, a word before it, another suffix.
                      LineCase{" underrun", {}}, LineCase{"x5 underrun", {}}, LineCase{"5 underruns", {}},
                      LineCase{"5  overrun", {}}, LineCase{"pthread Creation Failed", {}},
                      LineCase{"capture buffer 960 bytes, playback buffer 1920 bytes", {}}));

TEST(LibraryLineCards, TheCardOfTheWalkTurnThatFoundUsbIsKept) {
    LibraryEvents events;
    // The "Found" line carries no number, so the card must be remembered from the latest "card N"
    // line: 1 here, not 0.
    for (const char *line : {" card 0 and device hw:0  ", " card name is HDA Intel PCH", " card 1 and device hw:1  ",
                             " ## Checking is it USB  CARD CardType 2 ", " Found the USB  card  "}) {
        note_library_line(line, events);
    }
    EXPECT_EQ(events.card_found.load(), 1);
    // Two cards were walked but only one was reported as USB.
    EXPECT_EQ(events.cards_found.load(), 1);
}

}  // namespace
}  // namespace alsa_usb_host
