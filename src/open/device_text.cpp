// See device_text.h.
#include "open/device_text.h"

#include <cstdint>

namespace alsa_usb {
namespace {

// The length of the valid UTF-8 character of two or more bytes at `s`, and
// its code point; 0 when `s` does not begin one.
std::size_t utf8_length(const unsigned char *s, uint32_t &code) {
    const unsigned char lead = s[0];
    std::size_t length = 0;
    unsigned char low = 0x80;   // the second byte's range, which rules out
    unsigned char high = 0xbf;  // overlong forms, surrogates and > U+10FFFF
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fU;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07U;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = s[i];  // a terminator ends the check here
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) {
            return 0;
        }
        code = (code << 6) | (next & 0x3fU);
    }
    return length;
}

// Characters that valid UTF-8 may carry but that break or reorder a line.
bool disguises_text(uint32_t code) {
    return (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029 || (code >= 0x202a && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

PrintableText::PrintableText(const char *raw) {
    static const char hex[] = "0123456789abcdef";
    std::size_t out = 0;
    // Appends `piece` whole or not at all, leaving room for the terminator.
    const auto put = [&](const char *piece, std::size_t length) {
        if (out + length >= kSize) {
            return false;
        }
        for (std::size_t i = 0; i < length; ++i) {
            text_[out++] = piece[i];
        }
        return true;
    };
    const auto put_escaped = [&](unsigned char byte) {
        const char escaped[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 0x0f]};
        return put(escaped, sizeof escaped);
    };
    const auto *s = reinterpret_cast<const unsigned char *>(raw != nullptr ? raw : "");
    bool fits = true;
    while (fits && *s != 0) {
        const unsigned char c = *s;
        if (c == '\\') {
            fits = put("\\\\", 2);
        } else if (c == '\n') {
            fits = put("\\n", 2);
        } else if (c == '\r') {
            fits = put("\\r", 2);
        } else if (c == '\t') {
            fits = put("\\t", 2);
        } else if (c < 0x20 || c == 0x7f) {
            fits = put_escaped(c);
        } else if (c < 0x80) {
            fits = put(reinterpret_cast<const char *>(s), 1);
        } else {
            uint32_t code = 0;
            const std::size_t length = utf8_length(s, code);
            if (length == 0) {
                fits = put_escaped(c);
            } else if (disguises_text(code)) {
                for (std::size_t i = 0; fits && i < length; ++i) {
                    fits = put_escaped(s[i]);
                }
                s += length - 1;
            } else {
                fits = put(reinterpret_cast<const char *>(s), length);
                s += length - 1;
            }
        }
        ++s;
    }
    text_[out] = '\0';
}

}  // namespace alsa_usb
