// The decoder and encoder of fuzzed device descriptions (see device_input.h).
#include "device_input.h"

#include <algorithm>

namespace fuzz {
namespace {

// Turns a flat byte string into a device description and back. decode() pulls fields through a
// Reader and encode() pushes them through a Writer, with read_caps() and write_caps() as the
// matching pair for one stream direction. There are no tags or offsets, so both sides must keep
// the same order and widths: a field added to one alone shifts what follows it. Counts are taken
// modulo a limit when read, so encode() cuts its lists to fit below that limit.
constexpr size_t kMaxCards = 6;    // five the walk reaches, one it does not
constexpr size_t kMaxDevices = 5;  // one more than the units
constexpr size_t kMaxFaults = 8;

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    // At the end this gives 0 and leaves the position alone, so decode() needs no length checks of
    // its own.
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u16() {
        // The low byte is read in its own statement because C++ does not order the operands of |.
        // Bytes 34 12 (hex) give 0x1234.
        const uint32_t low = u8();
        return low | static_cast<uint32_t>(u8()) << 8;
    }
    uint32_t u32() {
        const uint32_t low = u16();
        return low | u16() << 16;
    }
    std::string str() {
        const size_t length = std::min<size_t>(u8(), size_ - pos_);
        std::string s(reinterpret_cast<const char *>(data_ + pos_), length);
        pos_ += length;
        return s;
    }
    bool done() const { return pos_ >= size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

class Writer {
public:
    // Keeps only the low eight bits, so callers clamp or mask where a larger value matters.
    void u8(unsigned v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        u8(v & 0xFFU);
        u8(v >> 8 & 0xFFU);
    }
    void u32(uint32_t v) {
        u16(v & 0xFFFFU);
        u16(v >> 16);
    }
    void str(const std::string &s) {
        // The length prefix is one byte: a string of 300 bytes is written as 255 followed by its
        // first 255 bytes.
        const size_t length = std::min<size_t>(s.size(), 255);
        u8(static_cast<unsigned>(length));
        bytes.insert(bytes.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(length));
    }
    std::vector<uint8_t> bytes;
};

fake::PcmCaps read_caps(Reader &in) {
    fake::PcmCaps caps;
    caps.channels_min = in.u8();
    caps.channels_max = in.u8();
    const uint32_t rate_min = in.u32();
    const uint32_t rate_max = in.u32();
    // A maximum of 0 selects the form with one exact rate: 48000 and 0 give the list {48000}.
    // Otherwise the list is emptied and the range stands alone, and write_caps() tells the two
    // forms apart by the same test on rate_max.
    if (rate_max == 0) {
        caps.rates = {rate_min};
    } else {
        caps.rates.clear();
        caps.rate_min = rate_min;
        caps.rate_max = rate_max;
    }
    const uint8_t access = in.u8();
    // Set bits take abilities away, so a zero byte describes a device that accepts everything. A
    // value of 5 removes mmap and noninterleaved access and keeps interleaved and S16_LE.
    caps.mmap = (access & 1U) == 0;
    caps.interleaved = (access & 2U) == 0;
    caps.noninterleaved = (access & 4U) == 0;
    caps.s16le = (access & 8U) == 0;
    caps.period_min = in.u16();
    caps.period_max = in.u16();
    caps.buffer_min = in.u32();
    caps.buffer_max = in.u32();
    // Signed on purpose: a negative descriptor count is a device's answer too.
    caps.poll_count = static_cast<int8_t>(in.u8());  // NOLINT(bugprone-signed-char-misuse)
    return caps;
}

void write_caps(Writer &out, const fake::PcmCaps &caps) {
    out.u8(caps.channels_min);
    out.u8(caps.channels_max);
    if (caps.rate_max != 0) {
        out.u32(caps.rate_min);
        out.u32(caps.rate_max);
    } else {
        // A list of rates is written as the range it spans (one rate: exact).
        const auto [low, high] = std::minmax_element(caps.rates.begin(), caps.rates.end());
        // One rate is written with maximum 0 and reads back exactly. {44100, 48000} reads back as
        // the whole range between them. The empty test must come before the dereference, since an
        // empty list makes both iterators end().
        const bool one = caps.rates.size() == 1;
        out.u32(caps.rates.empty() ? 0 : *low);
        out.u32(caps.rates.empty() || one ? 0 : *high);
    }
    out.u8((caps.mmap ? 0U : 1U) | (caps.interleaved ? 0U : 2U) | (caps.noninterleaved ? 0U : 4U) |
           (caps.s16le ? 0U : 8U));
    // Periods have 16 bits here: 70000 would be written as 4464.
    out.u16(static_cast<uint32_t>(caps.period_min));
    out.u16(static_cast<uint32_t>(caps.period_max));
    out.u32(static_cast<uint32_t>(caps.buffer_min));
    out.u32(static_cast<uint32_t>(caps.buffer_max));
    // A count of -1 becomes 255 and is read back through int8_t as -1; only -128 to 127 survive
    // the trip.
    out.u8(static_cast<uint8_t>(caps.poll_count));
}

}  // namespace

// An entry's position is its encoding, so reordering or inserting names changes what stored inputs
// mean. The length counts too, being the modulus: with 34 entries, byte 39 selects entry 5,
// snd_pcm_open.
const std::vector<std::string> &fault_calls() {
    static const std::vector<std::string> calls = {
        "snd_card_next",
        "snd_ctl_open",
        "snd_ctl_card_info",
        "snd_ctl_pcm_next_device",
        "snd_ctl_pcm_info",
        "snd_pcm_open",
        "snd_pcm_hw_params_any",
        "snd_pcm_hw_params_set_access",
        "snd_pcm_hw_params_set_format",
        "snd_pcm_hw_params_get_channels_min",
        "snd_pcm_hw_params_set_channels",
        "snd_pcm_hw_params_get_rate_min",
        "snd_pcm_hw_params_get_rate_max",
        "snd_pcm_hw_params_set_rate_near",
        "snd_pcm_hw_params_set_period_size",
        "snd_pcm_hw_params_set_buffer_size",
        "snd_pcm_hw_params",
        "snd_pcm_hw_params_get_access",
        "snd_pcm_hw_params_get_format",
        "snd_pcm_hw_params_get_channels",
        "snd_pcm_sw_params_current",
        "snd_pcm_sw_params_set_start_threshold",
        "snd_pcm_sw_params_set_avail_min",
        "snd_pcm_sw_params",
        "snd_pcm_poll_descriptors_count",
        "snd_pcm_poll_descriptors",
        "snd_pcm_poll_descriptors_revents",
        "snd_pcm_state",
        "snd_pcm_prepare",
        "snd_pcm_start",
        "snd_pcm_writei",
        "snd_pcm_readi",
        "snd_pcm_drop",
        "snd_pcm_close",
    };
    return calls;
}

// Every field is assigned from the bytes, so an empty input has no cards, unit 0 and both rates 0,
// not the 48000 defaults of DeviceInput.
DeviceInput decode(const uint8_t *data, size_t size) {
    Reader in(data, size);
    DeviceInput input;
    const size_t cards = in.u8() % kMaxCards;
    input.unit = in.u8() % 4;
    input.play_rate_req = in.u32();
    input.cap_rate_req = in.u32();
    const uint8_t flags = in.u8();
    input.path_off = (flags & 1U) != 0;
    input.speaker_off = (flags & 2U) != 0;
    input.list_first = (flags & 4U) != 0;
    input.mono_setup = (flags & 8U) != 0;

    int number = -1;
    for (size_t c = 0; c < cards; ++c) {
        fake::CardSpec card;
        // Adding at least 1 keeps card numbers strictly rising, with gaps where the step is
        // larger: steps 0 and 2 give cards 0 and 3.
        number += 1 + in.u8() % 4;
        card.number = number;
        card.id = in.str();
        card.longname = in.str();
        const size_t devices = in.u8() % kMaxDevices;
        for (size_t d = 0; d < devices; ++d) {
            fake::DeviceSpec device;
            device.number = in.u8() % 8;
            device.id = in.str();
            const uint8_t directions = in.u8();
            device.has_playback = (directions & 1U) != 0;
            device.has_capture = (directions & 2U) != 0;
            // Both sets of caps are read even when a direction is absent, so flipping a direction
            // bit does not move later fields.
            device.playback = read_caps(in);
            device.capture = read_caps(in);
            card.devices.push_back(device);
        }
        input.cards.push_back(card);
    }
    // Faults have no count and must come last. A cut-off record still counts: a lone byte 5 makes
    // snd_pcm_open return -1 on every use. Bytes after the eighth fault are ignored.
    while (!in.done() && input.faults.size() < kMaxFaults) {
        const std::string &call = fault_calls()[in.u8() % fault_calls().size()];
        const int code = -1 - static_cast<int>(in.u8());
        const int nth = in.u8() % 8;
        input.faults.push_back(Fault{call, code, nth});
    }
    return input;
}

std::vector<uint8_t> encode(const DeviceInput &input) {
    Writer out;
    // The cut is to one below the modulus: a count of 6 would read back as 0 cards.
    out.u8(static_cast<unsigned>(std::min(input.cards.size(), kMaxCards - 1)));
    out.u8(static_cast<unsigned>(input.unit));
    out.u32(input.play_rate_req);
    out.u32(input.cap_rate_req);
    out.u8((input.path_off ? 1U : 0U) | (input.speaker_off ? 2U : 0U) | (input.list_first ? 4U : 0U) |
           (input.mono_setup ? 8U : 0U));
    int number = -1;
    for (size_t c = 0; c < std::min(input.cards.size(), kMaxCards - 1); ++c) {
        const fake::CardSpec &card = input.cards[c];
        out.u8(static_cast<unsigned>(std::clamp(card.number - number - 1, 0, 3)));
        // Follows the number decode() will compute, not card.number, so that later steps start
        // from the right place. Cards 0 and 9 need a step of 8, which is cut to 3, and the second
        // reads back as card 4.
        number += 1 + std::clamp(card.number - number - 1, 0, 3);
        out.str(card.id);
        out.str(card.longname);
        const size_t devices = std::min(card.devices.size(), kMaxDevices - 1);
        out.u8(static_cast<unsigned>(devices));
        for (size_t d = 0; d < devices; ++d) {
            const fake::DeviceSpec &device = card.devices[d];
            out.u8(static_cast<unsigned>(device.number % 8));
            out.str(device.id);
            out.u8((device.has_playback ? 1U : 0U) | (device.has_capture ? 2U : 0U));
            write_caps(out, device.playback);
            write_caps(out, device.capture);
        }
    }
    for (const Fault &fault : input.faults) {
        const auto &calls = fault_calls();
        const auto at = std::find(calls.begin(), calls.end(), fault.call);
        // The name must be one from fault_calls(), because only its index is stored.
        out.u8(static_cast<unsigned>(at - calls.begin()));
        // Inverts decode()'s -1 - byte: code -19 is stored as 18. Codes above -1 are stored as 0
        // and read back as -1.
        out.u8(static_cast<unsigned>(std::clamp(-1 - fault.code, 0, 255)));
        out.u8(static_cast<unsigned>(fault.nth % 8));
    }
    return out.bytes;
}

}  // namespace fuzz
