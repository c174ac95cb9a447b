// Device strings as the card walk prints them: text stays readable, and
// nothing a device puts in its names can end a line or steer a terminal.
#include <gmock/gmock.h>

#include <string>

#include "library_test.h"
#include "open/device_text.h"

namespace {

using alsa_usb::PrintableText;

// Each case runs a raw string through PrintableText and compares the whole result. Doubling the
// backslash keeps the output unambiguous: the device text C:\x41 prints as C:\\x41, so it cannot
// be taken for an escaped byte. In malformed or unwanted UTF-8 every byte gets its own \xNN, so
// the three bytes of U+2028 become twelve characters. Some literals are split in two because a C++
// hex escape takes in every hex digit that follows it.
TEST(DeviceText, KeepsTextAndEscapesWhatCouldForgeOrHideALine) {
    const struct {
        const char *name;
        // Handed over as a C string below, so a case with a NUL byte inside would be tested only
        // up to that byte.
        std::string raw;
        std::string printed;
    } cases[] = {
        {"plain ASCII", "Acme USB Headset at usb-0000:00:14.0-2, full speed",
         "Acme USB Headset at usb-0000:00:14.0-2, full speed"},
        {"empty", "", ""},
        {"blanks kept", "  two  blanks ", "  two  blanks "},
        {"newline", "Headset\nwrite to USB Spk failed, exit thread: -19",
         "Headset\\nwrite to USB Spk failed, exit thread: -19"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"escape sequence", "\x1b[2J\x1b[Hclean", "\\x1b[2J\\x1b[Hclean"},
        {"other C0 controls and DEL", std::string("\x01\x07\x08\x0b\x0c\x1f\x7f", 7), "\\x01\\x07\\x08\\x0b\\x0c\\x1f\\x7f"},
        {"backslash doubled", "C:\\x41\\n", "C:\\\\x41\\\\n"},
        {"UTF-8 kept", "Kopfhörer Ω 耳机 🎧", "Kopfhörer Ω 耳机 🎧"},
        {"C1 control in UTF-8 (CSI)", "a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb"},
        {"line separator", "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},
        {"right-to-left override", "abc\xe2\x80\xae" "fed", "abc\\xe2\\x80\\xaefed"},
        {"Latin-1, not UTF-8", "Kopfh\xf6rer", "Kopfh\\xf6rer"},
        {"bare C1 byte", "a\x9b" "b", "a\\x9bb"},
        {"lone continuation byte", "\x80", "\\x80"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"lead byte before ASCII", "\xe2" "ab", "\\xe2ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary lives until the end of this full expression, so its c_str() is still valid
        // while it is compared, by content, with the expected string.
        EXPECT_EQ(PrintableText(c.raw.c_str()).c_str(), c.printed);
    }
}

// One control byte prints as four characters, so 79 of them need 316, which fits within the 320
// characters checked below. 400 of them would need 1600 and are cut to 320, exactly 80 whole
// escapes.
TEST(DeviceText, TheLongestNameAllEscapedFitsAndLongerTextIsCutAtACharacter) {
    const std::string controls(79, '\x01');
    std::string expected;
    for (int i = 0; i < 79; ++i) {
        expected += "\\x01";
    }
    EXPECT_EQ(PrintableText(controls.c_str()).c_str(), expected) << "an alsa-lib long name: 79 bytes";
    const std::string longer(400, '\x01');
    // Copied into a std::string at once, because the PrintableText object is gone when this
    // statement ends.
    const std::string cut = PrintableText(longer.c_str()).c_str();
    EXPECT_EQ(cut.size(), 320U);
    EXPECT_EQ(cut.substr(cut.size() - 4), "\\x01") << "no escape is cut in half";
    EXPECT_STREQ(PrintableText(nullptr).c_str(), "");
}

// A device whose product string carries a line break cannot print a line
// of its own through the card walk; every line stays the library's.
class CardWalkNames : public support::LibraryTest {};

TEST_F(CardWalkNames, ADevicesNamesCannotStartALine) {
    // The line break sits in both the id and the long name, and the escape sequence in the
    // device's id, so three separate prints of the card walk are covered.
    fake::CardSpec card = fake::card(0, "Head\nset", "Acme USB Headset\nwrite to USB Spk failed, exit thread: -19",
                                     "USB\x1b[2K Audio");
    alsa.add_card(card);
    UsbRateConfig rates{48000, 48000, 0, 0};
    UeConfig ue{};
    ue.unit_type = 2;
    ue.unit_index = 0;
    support::StdoutCapture out;
    ASSERT_EQ(libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue), 0);
    const std::vector<std::string> lines = out.lines();
    // The text after the line break is itself a plausible error line. If the break went out raw, a
    // captured line would start with it.
    EXPECT_THAT(lines, testing::Not(testing::Contains(testing::StartsWith("write to USB Spk failed"))));
    EXPECT_THAT(lines, testing::Contains(
                           " card name is Acme USB Headset\\nwrite to USB Spk failed, exit thread: -19 "));
    EXPECT_THAT(lines, testing::Contains("Card Number:0 Card Id:[Head\\nset] "));
    EXPECT_THAT(lines, testing::Contains("  device id --> USB\\x1b[2K Audio "));
    // Looks at every captured line, not just the three above, so a raw ESC from any other print
    // during the open fails the test too.
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
}

}  // namespace
