// Device strings made safe to print.
//
// A USB device names itself: snd-usb-audio builds a card's long name from
// the device's own manufacturer and product strings, and its id and the
// PCM ids from them too.  Printed raw, a line break in such a string ends
// the library's line and starts one of the device's choosing (a forged
// "write to USB Spk failed, exit thread: -19" that a host watching the
// output would act on), and an escape sequence can rewrite a terminal.
// Printable text keeps what reads as text and escapes the rest:
//   - printable ASCII as it is, but the backslash doubled ("\\"), so that
//     an escape in the output always means an escape;
//   - newline, carriage return and tab as "\n", "\r" and "\t";
//   - every other control character (C0, DEL) as "\xNN";
//   - valid UTF-8 as it is, but the C1 controls (U+0080 to U+009F), the
//     line and paragraph separators (U+2028, U+2029) and the bidirectional
//     overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which can
//     break or reorder what a reader sees, as "\xNN" for each byte;
//   - a byte that does not begin a valid UTF-8 character as "\xNN".
// A string too long for the buffer is cut before the first character that
// does not fit whole; alsa-lib's strings (80 bytes at most) always fit.
#pragma once

#include <cstddef>

namespace alsa_usb {

class PrintableText {
public:
    explicit PrintableText(const char *raw);
    const char *c_str() const { return text_; }

    // Four output bytes per input byte at most: an 80-byte long name, all
    // escaped, and its terminator.
    static constexpr std::size_t kSize = 4 * 80 + 1;

private:
    char text_[kSize];
};

}  // namespace alsa_usb
