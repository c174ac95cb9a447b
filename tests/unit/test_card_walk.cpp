// libalsa_pcm_open: argument checks and the walk over the ALSA cards that
// finds the USB card and opens a unit's two PCMs.
#include <gmock/gmock.h>

#include <thread>

#include "library_test.h"
#include "state/unit_table.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// The unit index is an int8_t, so tests can pass negative units as well; the fields not set here
// stay zero.
UeConfig unit_config(int8_t unit) {
    UeConfig ue{};
    ue.unit_type = 2;
    ue.unit_index = unit;
    return ue;
}

class CardWalk : public support::LibraryTest {
protected:
    // The rates live in the fixture because the open writes back the rates it settled on, and
    // tests read them after the call.
    int open_usb(int8_t unit = 0, uint32_t play = 48000, uint32_t cap = 48000) {
        rates = UsbRateConfig{play, cap, 0, 0};
        const UeConfig ue = unit_config(unit);
        return libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue);
    }
    // The walk opens a control handle for each card it looks at, so this list shows which cards
    // were visited and in what order.
    std::vector<std::string> control_opens() { return alsa.call_texts("snd_ctl_open"); }

    UsbRateConfig rates{};
};

// Neither the card id, the name nor the PCM id meets a USB rule, so a walk passes over it. Card 0
// is named "Dummy 1".
fake::CardSpec plain_card(int number) {
    return fake::card(number, "Dummy", "Dummy " + std::to_string(number + 1), "Dummy PCM");
}

TEST_F(CardWalk, ArgumentChecksComeFirstAndMakeNoAlsaCall) {
    // Units 0 to 3 exist, so 4 is the first one too high, and 0xFF becomes -1 as an int8_t. The
    // last case pairs a bad unit with card type 0 to show that the unit is checked whatever the
    // type.
    const struct {
        bool null_config;
        int8_t unit;
        int card_type;
        const char *line;
    } cases[] = {
        {true, 0, CARD_TYPE_USB, "ueConfig is set to NULL"},
        {true, 0, CARD_TYPE_CSS, "ueConfig is set to NULL"},
        {false, 4, CARD_TYPE_USB, "All 4 Unit instances are in use"},
        {false, 127, CARD_TYPE_USB, "All 4 Unit instances are in use"},
        {false, static_cast<int8_t>(0xFF), CARD_TYPE_CSS, "All 4 Unit instances are in use"},
        {false, -128, 0, "All 4 Unit instances are in use"},
    };
    // A card that would match is present, so the empty call logs below come from the argument
    // checks and not from a lack of cards.
    alsa.add_card(fake::card(0, "Headset", "Acme USB Headset"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line + std::string(" unit ") + std::to_string(c.unit));
        const UeConfig ue = unit_config(c.unit);
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_pcm_open(c.card_type, &rates, c.null_config ? nullptr : &ue), -1);
        EXPECT_THAT(out.lines(), ElementsAre(c.line));
    }
    // Checked after the loop, this covers the calls of all cases together.
    EXPECT_THAT(alsa.calls(), IsEmpty());
    EXPECT_THAT(host.calls(), IsEmpty());
}

// Here the unit is valid, so the missing rates are what stops the open, again before ALSA is
// touched.
TEST_F(CardWalk, UsbOpenWithoutRateConfigIsRefused) {
    alsa.add_card(fake::card(0, "Headset", "Acme USB Headset"));
    const UeConfig ue = unit_config(0);
    support::StdoutCapture out;
    EXPECT_EQ(libalsa_pcm_open(CARD_TYPE_USB, nullptr, &ue), -1);
    EXPECT_THAT(out.lines(), ElementsAre("UsbRateConfig is set to NULL"));
    EXPECT_THAT(alsa.calls(), IsEmpty());
}

TEST_F(CardWalk, SuccessfulOpenPrintsTheWalkAndFillsTheUnit) {
    fake::CardSpec card = fake::card(0, "Headset", "Acme USB Headset at usb-0000:00:01.0-1, full speed");
    // A minimum of 2 makes playback stereo, while capture stays mono; the byte counts below depend
    // on that difference.
    card.devices[0].playback.channels_min = 2;
    alsa.add_card(card);
    support::StdoutCapture out;
    ASSERT_EQ(open_usb(0, 48000, 16000), 0);
    const auto lines = out.lines();
    // The opening lines are compared in order. The handle's value differs from run to run, so that
    // line is matched by its start here and in full further down.
    const std::vector<std::string> walk(lines.begin(), lines.begin() + 11);
    EXPECT_THAT(walk, ElementsAre(" card 0 and device hw:0  ",
                                  " card name is Acme USB Headset at usb-0000:00:01.0-1, full speed ",
                                  "Card Number:0 Card Id:[Headset] ", " ## Checking is it USB  CARD CardType 2 ",
                                  " --> ## $$$  Device number 0 ", "  device id --> USB Audio ",
                                  " Found the USB  card  ", testing::StartsWith(" USB playback  handle "),
                                  "setting ALSA parameters for USB Playback",
                                  "set_alsa_param: setting mode to SND_PCM_ACCESS_RW_INTERLEAVED",
                                  "set_alsa_param: got min nr of channels 2"));
    // A period is 10 ms: capture has 160 frames * 1 channel * 2 bytes = 320, playback 480 * 2 * 2
    // = 1920.
    EXPECT_EQ(lines.back(), "capture buffer 320 bytes, playback buffer 1920 bytes");
    EXPECT_THAT(support::grep(lines, "USB capt  handle"), testing::SizeIs(1));

    using namespace alsa_usb;
    fake::Pcm *play = alsa.find("hw:0,0", SND_PCM_STREAM_PLAYBACK);
    fake::Pcm *cap = alsa.find("hw:0,0", SND_PCM_STREAM_CAPTURE);
    ASSERT_NE(play, nullptr);
    ASSERT_NE(cap, nullptr);
    // Index 0 of a unit's handle pair is playback and index 1 is capture.
    EXPECT_EQ(pcm_handle[0][0], play->handle());
    EXPECT_EQ(pcm_handle[0][1], cap->handle());
    // Masked, so other mode bits would not fail the check.
    EXPECT_EQ(play->mode() & SND_PCM_NONBLOCK, SND_PCM_NONBLOCK);
    EXPECT_EQ(cap->mode() & SND_PCM_NONBLOCK, SND_PCM_NONBLOCK);
    char handle_line[64];
    std::snprintf(handle_line, sizeof handle_line, " USB playback  handle %lx ",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(play->handle())));
    EXPECT_THAT(support::grep(lines, "USB playback  handle"), ElementsAre(handle_line));
    EXPECT_EQ(play_period_frames[0], 480U);
    EXPECT_EQ(play_period_bytes[0], 1920U);
    EXPECT_EQ(cap_period_frames[0], 160U);
    EXPECT_EQ(cap_period_bytes[0], 320U);
    EXPECT_EQ(play_channel_count[0], 2U);
    EXPECT_EQ(cap_channel_count[0], 1U);
    // The card supports both requested rates and has no quirk, so they come back unchanged.
    EXPECT_EQ(rates.play_rate, 48000U);
    EXPECT_EQ(rates.cap_rate, 16000U);
    EXPECT_EQ(alsa.open_pcm_count(), 2);
    // Playback is opened and set up before capture.
    EXPECT_THAT(alsa.call_texts("snd_pcm_open"),
                ElementsAre("snd_pcm_open hw:0,0 PLAYBACK NONBLOCK", "snd_pcm_open hw:0,0 CAPTURE NONBLOCK"));
}

// Playback is asked for at 16000 Hz, but this speakerphone is forced to 48000. With equal rates
// the channel count makes the difference: 480 * 2 * 2 = 1920 bytes against 480 * 1 * 2 = 960.
TEST_F(CardWalk, SpeakerphoneAt48kHzHasTwiceTheCaptureBytesForPlayback) {
    fake::CardSpec card = fake::card(0, "J510", "Jabra SPEAK 510 USB at usb-1, full speed");
    card.devices[0].playback.channels_min = 2;
    card.devices[0].capture.channels_max = 1;
    alsa.add_card(card);
    support::StdoutCapture out;
    ASSERT_EQ(open_usb(0, 16000, 48000), 0);
    EXPECT_EQ(out.lines().back(), "capture buffer 960 bytes, playback buffer 1920 bytes");
    EXPECT_THAT(support::grep(out.lines(), "Jabra"),
                ElementsAre(" card name is Jabra SPEAK 510 USB at usb-1, full speed ", "Found Jabra SPEAK 510 ",
                            "setting rate to 48000 for Jabra_Speaker_510"));
    // The quirk went to the playback setup; capture got what was asked for.
    EXPECT_EQ(rates.play_rate, 48000U);
    EXPECT_EQ(rates.cap_rate, 48000U);
    EXPECT_EQ(alsa_usb::play_period_frames[0], 480U);
    EXPECT_EQ(alsa_usb::cap_period_frames[0], 480U);
    EXPECT_THAT(alsa.call_texts("snd_pcm_hw_params_set_rate_near"),
                ElementsAre("snd_pcm_hw_params_set_rate_near hw:0,0 P 48000",
                            "snd_pcm_hw_params_set_rate_near hw:0,0 C 48000"));
    // The quirk flag is back to 0 after the open, so it cannot raise the rate of a later one.
    EXPECT_EQ(isJabra_Speaker_510, 0);
}

// Which card a walk settles on, for a table of card layouts.
struct Layout {
    // Becomes part of the test's name, so it must be unique in the table and hold only characters
    // GoogleTest accepts there.
    const char *name;
    std::vector<fake::CardSpec> cards;
    int8_t unit;
    // 0 when a card was opened, -3 when the walk ran out of cards, -1 when it gave up after five.
    int result;
    const char *opened;  // device of the unit's PCMs after the call, or ""
    std::vector<std::string> control_opens;
    // One entry per card that matched, including a card whose PCMs then failed to open.
    std::vector<std::string> match_lines;
};

// The cards are numbered 0 to n - 1, so a card added after them takes number n.
std::vector<fake::CardSpec> plain_cards(int n) {
    std::vector<fake::CardSpec> cards;
    for (int i = 0; i < n; ++i) {
        cards.push_back(plain_card(i));
    }
    return cards;
}

// The list is taken by value, so the caller's own list keeps its length.
std::vector<fake::CardSpec> with(std::vector<fake::CardSpec> cards, fake::CardSpec extra) {
    cards.push_back(std::move(extra));
    return cards;
}

// Device 1 is a copy of device 0 in everything but its number; a test that needs them to differ
// changes them afterwards.
fake::CardSpec two_devices(int number, const char *longname) {
    fake::CardSpec card = fake::card(number, "Headset", longname);
    fake::DeviceSpec second = card.devices[0];
    second.number = 1;
    card.devices.push_back(second);
    return card;
}

// opens({0, -1}) gives "snd_ctl_open hw:0 0" and "snd_ctl_open hw:-1 0". The -1 stands for the
// attempt the walk makes once no card is left.
std::vector<std::string> opens(std::initializer_list<int> cards) {
    std::vector<std::string> out;
    for (int c : cards) {
        out.push_back("snd_ctl_open hw:" + std::to_string(c) + " 0");
    }
    return out;
}

class Layouts : public CardWalk, public ::testing::WithParamInterface<Layout> {};

// Each case checks the result together with the path to it: cards visited, match lines printed and
// PCMs left open.
TEST_P(Layouts, SettleOnTheRightCard) {
    const Layout &c = GetParam();
    for (const fake::CardSpec &card : c.cards) {
        alsa.add_card(card);
    }
    support::StdoutCapture out;
    EXPECT_EQ(open_usb(c.unit), c.result);
    const auto lines = out.lines();
    // The comparison is exact, so it also proves that the walk stops at the card it opened.
    EXPECT_THAT(control_opens(), ElementsAreArray(c.control_opens));
    EXPECT_THAT(support::grep(lines, "Found the USB"), ElementsAreArray(c.match_lines));
    using alsa_usb::pcm_handle;
    if (*c.opened != '\0') {
        // An assertion that ends the test, because the next lines dereference what find returns.
        ASSERT_NE(alsa.find(c.opened, SND_PCM_STREAM_PLAYBACK), nullptr);
        EXPECT_EQ(pcm_handle[c.unit][0], alsa.find(c.opened, SND_PCM_STREAM_PLAYBACK)->handle());
        EXPECT_EQ(pcm_handle[c.unit][1], alsa.find(c.opened, SND_PCM_STREAM_CAPTURE)->handle());
        // One playback and one capture PCM: a card that failed on the way must not have left any
        // open.
        EXPECT_EQ(alsa.open_pcm_count(), 2);
    } else {
        // After a failure the unit's slots have to be null again, or the next open of the unit
        // would be refused.
        EXPECT_EQ(pcm_handle[c.unit][0], nullptr);
        EXPECT_EQ(pcm_handle[c.unit][1], nullptr);
        EXPECT_EQ(alsa.open_pcm_count(), 0);
    }
    // Running out of cards shows as a failed control open of card -1, with -2 as its error.
    if (c.result == -3) {
        EXPECT_EQ(lines.back(), " Error card -1 err -2 ");
    }
}

// UsbCardFifth and UsbCardSixth mark the limit: cards 0 to 4 are tried, so a match at 4 opens and
// one at 5 is not reached. The next three cases take the matching rules apart: the lower-case id
// "headset" is enough, "Headset" alone is not, and the PCM id "USB Audio" matches without "USB" in
// the name. In the last case card 0 matches but lacks device 1, hence two match lines.
INSTANTIATE_TEST_SUITE_P(
    Cards, Layouts,
    ::testing::Values(
        Layout{"NoCards", {}, 0, -3, "", opens({-1}), {}},
        Layout{"ThreeNonUsbCards", plain_cards(3), 0, -3, "", opens({0, 1, 2, -1}), {}},
        Layout{"SixNonUsbCards", plain_cards(6), 0, -1, "", opens({0, 1, 2, 3, 4}), {}},
        Layout{"UsbCardSixth", with(plain_cards(5), fake::card(5, "Headset", "Acme USB Headset")), 0, -1, "",
               opens({0, 1, 2, 3, 4}), {}},
        Layout{"UsbCardFifth", with(plain_cards(4), fake::card(4, "Headset", "Acme USB Headset")), 0, 0, "hw:4,0",
               opens({0, 1, 2, 3, 4}), {" Found the USB  card  "}},
        Layout{"IdHeadsetWithoutUsbInName", {fake::card(0, "headset", "Loopback 1", "Loopback PCM")}, 0, 0, "hw:0,0",
               opens({0}), {" Found the USB  card  "}},
        Layout{"IdRuleIsCaseSensitive", {fake::card(0, "Headset", "Loopback 1", "Loopback PCM")}, 0, -3, "",
               opens({0, -1}), {}},
        Layout{"PcmIdUsbAudio", {fake::card(0, "B129", "Acme B129 at usb-1")}, 0, 0, "hw:0,0", opens({0}),
               {" Found the USB  card  based on device id "}},
        Layout{"UnitOpensItsOwnDeviceNumber", {two_devices(0, "Acme USB Headset")}, 1, 0, "hw:0,1", opens({0}),
               {" Found the USB  card  "}},
        Layout{"UnitOnACardWithOnlyDeviceZeroMovesOn",
               {fake::card(0, "Headset", "Acme USB Headset"), two_devices(1, "Other USB Headset")}, 1, 0, "hw:1,1",
               opens({0, 1}), {" Found the USB  card  ", " Found the USB  card  "}}),
    [](const ::testing::TestParamInfo<Layout> &p) { return p.param.name; });

TEST_F(CardWalk, AFailedAttemptPrintsWhyAndClosesWhatItOpened) {
    // Unit 1 on a card that has PCM device 0 only: the playback open of
    // device 1 fails, and with it the playback setup.
    alsa.add_card(fake::card(0, "Headset", "Acme USB Headset"));
    support::StdoutCapture out;
    // The setup error -1 is only printed. The walk goes on to the next card, finds none and
    // returns -3.
    EXPECT_EQ(open_usb(1), -3);
    const auto lines = out.lines();
    // No capture line appears in the list: once the playback setup has failed, the capture PCM is
    // not opened.
    EXPECT_THAT(support::grep(lines, "USB"),
                ElementsAre(" card name is Acme USB Headset ", " ## Checking is it USB  CARD CardType 2 ",
                            "  device id --> USB Audio ", " Found the USB  card  ",
                            " pcm open USB in playback  fail -2 ", " USB playback  handle 0 ",
                            "setting ALSA parameters for USB Playback", " !! ERROR Unable to set USB Play paramters ",
                            "failed to initialize USB device: -1"));
}

TEST_F(CardWalk, AFailedCaptureSetupClosesBothHandlesBeforeTheNextCard) {
    alsa.add_card(fake::card(0, "Headset", "Acme USB Headset"));
    alsa.add_card(fake::card(1, "Headset", "Second USB Headset"));
    // Playback is set up first, so the second period-size call is the one for capture.
    alsa.fail("snd_pcm_hw_params_set_period_size", -22, 2);  // the capture setup of card 0
    support::StdoutCapture out;
    // The failure on card 0 does not end the call; card 1 is opened in its place.
    ASSERT_EQ(open_usb(0), 0);
    EXPECT_THAT(support::grep(out.lines(), "!! ERROR"), ElementsAre(" !! ERROR Unable to set USB Capt paramters "));
    // The fake still finds a PCM after it was closed, which is what lets the test ask about it.
    EXPECT_TRUE(alsa.find("hw:0,0", SND_PCM_STREAM_PLAYBACK)->closed());
    EXPECT_TRUE(alsa.find("hw:0,0", SND_PCM_STREAM_CAPTURE)->closed());
    EXPECT_EQ(alsa_usb::pcm_handle[0][0], alsa.find("hw:1,0", SND_PCM_STREAM_PLAYBACK)->handle());
    // Both card-0 PCMs closed before card 1 is looked at.
    const auto calls = alsa.call_texts();
    const auto first_close = std::find(calls.begin(), calls.end(), "snd_pcm_close hw:0,0 C");
    const auto next_card = std::find(calls.begin(), calls.end(), "snd_ctl_open hw:1 0");
    // If a close were missing, find would return end(), which is not before next_card, so the
    // check would fail then too.
    EXPECT_LT(first_close, next_card);
    EXPECT_LT(std::find(calls.begin(), calls.end(), "snd_pcm_close hw:0,0 P"), next_card);
}

TEST_F(CardWalk, AFailedCaptureOpenLeavesTheSlotNullAndTheSetupFails) {
    fake::CardSpec card = fake::card(0, "Headset", "Acme USB Headset");
    // Playback opens and is set up normally; only the capture side is absent.
    card.devices[0].has_capture = false;
    alsa.add_card(card);
    support::StdoutCapture out;
    EXPECT_EQ(open_usb(0), -3);
    EXPECT_THAT(support::grep(out.lines(), "capt"),
                ElementsAre(" pcm open USB in capt  fail -2 ", " USB capt  handle 0 "));
    EXPECT_THAT(support::grep(out.lines(), "!! ERROR"), ElementsAre(" !! ERROR Unable to set USB Capt paramters "));
    // The playback PCM had opened, so a count of 0 means the failed capture side made the library
    // close it.
    EXPECT_EQ(alsa.open_pcm_count(), 0);
}

// The id B129 triggers the quirk, but neither the name nor the PCM id makes this a USB card. The
// quirk outlives the card: card 1 is asked for 16000 Hz playback and gets 48000.
TEST_F(CardWalk, AQuirkCardThatDoesNotMatchSetsUpTheNextOneAt48kHz) {
    alsa.add_card(fake::card(0, "B129", "Acme B129 speaker", "Acme PCM"));
    alsa.add_card(fake::card(1, "Headset", "Acme USB Headset"));
    support::StdoutCapture out;
    ASSERT_EQ(open_usb(0, 16000, 16000), 0);
    EXPECT_THAT(support::grep(out.lines(), "B129"),
                ElementsAre(" card name is Acme B129 speaker ", "Card Number:0 Card Id:[B129] ", "Found B129 ",
                            "setting rate to 48000 for B129"));
    EXPECT_EQ(rates.play_rate, 48000U);
    // Capture keeps the requested rate, as the quirk applies to playback.
    EXPECT_EQ(rates.cap_rate, 16000U);
    // The flag lasts through the walk but is cleared by the time the call returns.
    EXPECT_EQ(isB129, 0);
}

TEST_F(CardWalk, ListingTypesWalkTheCardsAndOpenNothing) {
    // Two card types that are neither USB nor CSS take the same path.
    for (const int card_type : {0, 3}) {
        SCOPED_TRACE(card_type);
        alsa.reset();
        alsa.add_card(plain_card(0));
        alsa.add_card(fake::card(1, "Headset", "Acme USB Headset"));
        // Four different values show where each one goes: the third and fourth end up in play_rate
        // and cap_rate.
        rates = UsbRateConfig{1, 2, 3, 4};
        const UeConfig ue = unit_config(0);
        support::StdoutCapture out;
        // Both cards are visited without an error; -3 is simply how a walk ends when it opened
        // nothing.
        EXPECT_EQ(libalsa_pcm_open(card_type, &rates, &ue), -3);
        EXPECT_THAT(out.lines(),
                    ElementsAre(" card 0 and device hw:0  ", " card name is Dummy 1 ", "Card Number:0 Card Id:[Dummy] ",
                                "currently no other cards handled", " card 1 and device hw:1  ",
                                " card name is Acme USB Headset ", "Card Number:1 Card Id:[Headset] ",
                                "currently no other cards handled", " Error card -1 err -2 "));
        EXPECT_EQ(alsa.count("snd_pcm_open"), 0);
        // The devices are not listed either, although card 1 would match a USB open.
        EXPECT_EQ(alsa.count("snd_ctl_pcm_next_device"), 0);
        EXPECT_EQ(rates.play_rate, 3U);
        EXPECT_EQ(rates.cap_rate, 4U);
    }
}

// Each case breaks one control call. A failing card search, control open or card info ends the
// call with its own result, while a failing device listing only ends that card's turn, so the walk
// runs on to -3.
TEST_F(CardWalk, ControlFailuresEndTheCallOrTheTurn) {
    const struct {
        const char *call;
        // The code the fake call returns, as a negative errno; result is what the library makes of
        // it.
        int code;
        int result;
        const char *line;  // the line the failure prints
        const char *last_line;
    } cases[] = {
        {"snd_card_next", -5, -1, "error: no ALSA cards found", "error: no ALSA cards found"},
        {"snd_ctl_open", -16, -3, " Error card 0 err -16 ", " Error card 0 err -16 "},
        {"snd_ctl_card_info", -19, -4, "No such device.", "No such device."},
        // A card whose devices cannot be listed is skipped.
        {"snd_ctl_pcm_next_device", -5, -3, " ERROR IN READING NEXT DEVICE Input/output error ",
         " Error card -1 err -2 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        alsa.reset();
        alsa.add_card(fake::card(0, "Headset", "Acme USB Headset"));
        alsa.fail(c.call, c.code);
        support::StdoutCapture out;
        EXPECT_EQ(open_usb(0), c.result);
        // Exactly one such line, so the failure is neither repeated nor passed over.
        EXPECT_THAT(support::grep(out.lines(), c.line), testing::SizeIs(1));
        EXPECT_EQ(out.lines().back(), c.last_line);
        // Failures after the control open must still close the handle before the call returns.
        EXPECT_EQ(fake::open_ctl_count(), 0);
    }
}

// The PCM information container is reused from card to card; a query that
// fails must not leave the last card's "USB Audio" id to match this one.
TEST_F(CardWalk, APcmInfoQueryThatFailsCountsAsNoId) {
    // Card 0 puts "USB Audio" into the container, and its failed PCM open is what sends the walk
    // on to card 1.
    alsa.add_card(fake::card(0, "Headset", "Acme USB Headset"));
    alsa.add_card(fake::card(1, "PCH", "HDA Intel PCH at 0xf7f10000 irq 32", "ALC892 Analog"));
    alsa.fail("snd_pcm_open", -16);       // card 0's attempt fails
    // The count 2 leaves card 0's query working and fails the one for card 1.
    alsa.fail("snd_ctl_pcm_info", -5, 2);  // card 1's query
    support::StdoutCapture out;
    EXPECT_EQ(open_usb(0), -3);
    // The second line has an empty id: the failed query leaves nothing of card 0's id behind.
    EXPECT_THAT(support::grep(out.lines(), "device id"),
                ElementsAre("  device id --> USB Audio ", "  device id -->  "));
    EXPECT_THAT(support::grep(out.lines(), "Found the USB"), ElementsAre(" Found the USB  card  "));
    EXPECT_EQ(alsa.find("hw:1,0", SND_PCM_STREAM_PLAYBACK), nullptr) << "the non-USB card was opened";
}

// Two host threads open units 0 and 1 at once, on devices with different
// channel counts; a slow PCM open lets the two walks overlap.  Each unit
// must end up with its own device's counts and period sizes.
TEST_F(CardWalk, UsbOpensOnTwoThreadsKeepEachUnitsChannelCounts) {
    // The second device was copied before these changes, so each device can be given its own
    // channel counts.
    fake::CardSpec card = two_devices(0, "Acme USB Speakerphone");
    card.devices[0].playback.channels_min = 2;  // unit 0: stereo speaker, mono microphone
    card.devices[0].capture.channels_max = 1;
    card.devices[1].playback.channels_max = 1;  // unit 1: mono speaker, stereo microphone
    card.devices[1].capture.channels_min = 2;
    alsa.add_card(card);
    alsa.delay("snd_pcm_open", 2000);
    using namespace alsa_usb;
    support::StdoutCapture out;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // 1 is neither success nor one of the error codes, so a call that did not store its result
        // cannot pass.
        int results[2] = {1, 1};
        std::thread other([&] {
            // The thread has its own rates because open_usb writes the fixture's member at the
            // same time.
            UsbRateConfig r{48000, 48000, 0, 0};
            const UeConfig ue = unit_config(1);
            results[1] = libalsa_pcm_open(CARD_TYPE_USB, &r, &ue);
        });
        results[0] = open_usb(0);
        // The join comes before the assertions: results[1] is complete only then, and leaving the
        // test with a joinable thread would terminate the program.
        other.join();
        ASSERT_EQ(results[0], 0);
        ASSERT_EQ(results[1], 0);
        // The counts are mirrored between the units, so a value taken from the other walk shows up
        // as a mismatch. Each stereo side has 480 * 2 * 2 = 1920 bytes.
        EXPECT_EQ(play_channel_count[0], 2U);
        EXPECT_EQ(cap_channel_count[0], 1U);
        EXPECT_EQ(play_period_bytes[0], 1920U);
        EXPECT_EQ(play_channel_count[1], 1U);
        EXPECT_EQ(cap_channel_count[1], 2U);
        EXPECT_EQ(cap_period_bytes[1], 1920U);
        // Both units are closed so that the next round can open them again; an open on a unit that
        // holds PCMs is refused.
        libalsa_pcm_close(0);
        libalsa_pcm_close(1);
    }
}

// Card 0 has a matching id and name, so the lack of devices is the only reason to pass it by.
TEST_F(CardWalk, ACardWithoutPcmDevicesIsSkippedSilently) {
    fake::CardSpec empty = fake::card(0, "Headset", "Acme USB Headset");
    empty.devices.clear();
    alsa.add_card(empty);
    alsa.add_card(fake::card(1, "Headset", "Other USB Headset"));
    support::StdoutCapture out;
    ASSERT_EQ(open_usb(0), 0);
    // The single device line comes from card 1; card 0 printed none.
    EXPECT_THAT(support::grep(out.lines(), "Device number"), ElementsAre(" --> ## $$$  Device number 0 "));
    EXPECT_EQ(alsa_usb::pcm_handle[0][0], alsa.find("hw:1,0", SND_PCM_STREAM_PLAYBACK)->handle());
}

TEST_F(CardWalk, ASecondOpenOfAnOpenUnitIsRefusedAndKeepsItsHandles) {
    alsa.add_card(fake::card(0, "Headset", "Acme USB Headset"));
    ASSERT_EQ(open_usb(0), 0);
    // The handles are noted before the second open, to prove that it neither replaces nor clears
    // them.
    snd_pcm_t *held[2] = {alsa_usb::pcm_handle[0][0], alsa_usb::pcm_handle[0][1]};
    const size_t calls_before = alsa.calls().size();
    // Capturing starts after the first open, so the output holds the second call's line alone.
    support::StdoutCapture out;
    EXPECT_EQ(open_usb(0), -1);
    EXPECT_THAT(out.lines(), ElementsAre("unit 0 already holds USB PCMs; close it before opening it again"));
    // The same number of calls means the refusal came before any ALSA call, so the open PCMs were
    // not disturbed.
    EXPECT_EQ(alsa.calls().size(), calls_before);
    EXPECT_EQ(alsa_usb::pcm_handle[0][0], held[0]);
    EXPECT_EQ(alsa_usb::pcm_handle[0][1], held[1]);
    EXPECT_EQ(alsa.open_pcm_count(), 2);
}

// The pumps keep a period on their stack: the largest stream a headset can
// present (8 channels at 192000 Hz) opens, anything larger is refused.
TEST_F(CardWalk, PeriodsBeyondWhatAPumpHoldsAreRefused) {
    // With 10 ms periods of 2-byte samples, 8 channels at 192000 Hz make 1920 * 8 * 2 = 30720
    // bytes. The second and third cases double that to 61440. The last has 30720 bytes again, but
    // in 7680 frames, so the byte count alone does not decide.
    const struct {
        unsigned channels;
        unsigned rate;
        int result;
    } cases[] = {{8, 192000, 0}, {8, 384000, -1}, {16, 192000, -1}, {2, 768000, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate));
        alsa.reset();
        // The first case leaves unit 0 open; without this reset the next open would be refused
        // because the unit still holds PCMs, and the size check would not be reached.
        support::reset_library_state();
        fake::CardSpec card = fake::card(0, "Headset", "Big USB Interface");
        for (fake::PcmCaps *caps : {&card.devices[0].playback, &card.devices[0].capture}) {
            // One channel count and one rate leave the library no smaller setting to fall back on.
            caps->channels_min = caps->channels_max = c.channels;
            caps->rates = {c.rate};
        }
        alsa.add_card(card);
        support::StdoutCapture out;
        EXPECT_EQ(open_usb(0, c.rate, c.rate), c.result);
        if (c.result != 0) {
            EXPECT_THAT(support::grep(out.lines(), "do not fit"), testing::SizeIs(1));
            // The line is the last one and the result is -1, so here the call ends at once, where
            // other setup failures let the walk go on to the next card.
            EXPECT_EQ(out.lines().back(), "failed to initialize USB device: -1");
            EXPECT_EQ(alsa.open_pcm_count(), 0);
            EXPECT_EQ(alsa_usb::pcm_handle[0][0], nullptr);
        } else {
            // The largest period that opens: 1920 frames * 8 channels * 2 bytes.
            EXPECT_EQ(alsa_usb::play_period_bytes[0], 30720U);
        }
    }
}

}  // namespace
