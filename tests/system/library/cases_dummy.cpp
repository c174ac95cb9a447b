// The case on snd-dummy with four PCM devices and the card id "headset", so
// that the card walk matches it: unit u opens PCM device u.  snd-dummy
// offers only non-interleaved access on its odd devices.
#include "cases.h"
#include "services/fifo_ids.h"

namespace sysdrive {
namespace {

using alsa_usb_host::Direction;

constexpr uint32_t kRate = 48000;

// The USB open of an odd unit fails: its stream setup finds the device
// running non-interleaved, the attempt is undone, and nothing of it stays
// open beside the PCMs that were open before.
void expect_refused(Harness &h, int unit, int pcm_fds_before) {
    const std::size_t at = h.log().size();
    const UeConfig ue = alsa_usb_host::unit_config(unit);
    UsbRateConfig rates{kRate, kRate, 0, 0};
    const int r = h.api().pcm_open(CARD_TYPE_USB, &rates, &ue);
    std::string access_line;
    int access_lines = 0;
    h.log().sync();
    for (const Line &l : h.log().since(at)) {
        if (l.text.rfind("set_alsa_param: USB Playback runs with access ", 0) == 0) {
            access_line = l.text;
            ++access_lines;
        }
    }
    const bool noninterleaved = access_line.find("NONINTERLEAVED, not RW_INTERLEAVED") != std::string::npos;
    const int undone = h.count_lines(at, "failed to initialize USB device: -1");
    h.check(r < 0 && access_lines == 1 && noninterleaved && undone == 1,
            "unit %d: libalsa_pcm_open(CARD_TYPE_USB) gives %d after '%s' and %d 'failed to initialize USB device: "
            "-1' lines",
            unit, r, access_line.c_str(), undone);
    const int fds = open_pcm_fds();
    h.check(fds == pcm_fds_before, "unit %d: %d PCM descriptors open after the refusal (%d before)", unit, fds,
            pcm_fds_before);
}

}  // namespace

// Units 1 and 3 are refused at open; units 0 and 2 stream, unit 0 already
// streaming while the others are opened.  Connect refuses the units that
// have no PCMs; all four close.
int case_dummy_units(Harness &h, const Args &) {
    if (!h.check(card_id(0) == "headset", "card 0 is snd-dummy with the id '%s'", card_id(0).c_str())) {
        return 1;
    }
    const std::size_t first = h.log().size();
    for (int unit = 0; unit < 4; ++unit) {
        const UeConfig ue = alsa_usb_host::unit_config(unit);
        const int r = h.api().pcm_open(CARD_TYPE_CSS, nullptr, &ue);
        h.check(r == 0, "unit %d: libalsa_pcm_open(CARD_TYPE_CSS) gives %d", unit, r);
    }
    const CodedTone tone(kRate, 1000, 0.5, 81);
    HostSide host(12.0);
    HostUnit &u0 = host.add(0, h.region().ring(0, Direction::kSsw), h.region().ring(0, Direction::kSsr), &tone, kRate);
    HostUnit &u2 = host.add(2, h.region().ring(2, Direction::kSsw), h.region().ring(2, Direction::kSsr), &tone, kRate);
    h.check(host.start(kHostPriority), "the host's units run");

    Pumps pumps[4];
    const UeConfig ue0 = alsa_usb_host::unit_config(0);
    UsbRateConfig rates{kRate, kRate, 0, 0};
    const int r0 = h.api().pcm_open(CARD_TYPE_USB, &rates, &ue0);
    h.check(r0 == 0, "unit 0: libalsa_pcm_open(CARD_TYPE_USB) gives %d", r0);
    check_discovery(h, first, 0, 0, false);
    h.connect_unit(0, pumps[0]);
    const uint64_t connected = now_ns();
    sleep_ms(1000);

    expect_refused(h, 1, 2);
    const std::size_t at2 = h.log().size();
    UsbRateConfig rates2{kRate, kRate, 0, 0};
    const UeConfig ue2 = alsa_usb_host::unit_config(2);
    const int r2 = h.api().pcm_open(CARD_TYPE_USB, &rates2, &ue2);
    h.check(r2 == 0, "unit 2: libalsa_pcm_open(CARD_TYPE_USB) gives %d", r2);
    check_discovery(h, at2, 0, 2, false);
    h.connect_unit(2, pumps[2]);
    expect_refused(h, 3, 4);
    for (int unit : {1, 3}) {
        const std::size_t at = h.log().size();
        const int r = h.api().pcm_connect(unit);
        const int lines = h.count_lines(at, " @@@ ERROR connect usbcss::: ALSA handles are zero not opened  ");
        h.check(r == -1 && lines == 1, "unit %d: libalsa_pcm_connect gives %d with the no-handles line", unit, r);
    }
    for (int device : {0, 2}) {
        check_device_params(h, 0, device, 'p', 1, kRate);
        check_device_params(h, 0, device, 'c', 1, kRate);
    }

    // snd-dummy's samples carry nothing to compare: the units show that
    // periods keep moving both ways, at no less than half the device's pace.
    sleep_ms(500);
    const uint64_t t0 = now_ns();
    const uint64_t out0[2] = {u0.taken.load(), u2.taken.load()};
    const uint64_t in0[2] = {u0.received_count.load(), u2.received_count.load()};
    sleep_ms(3000);
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    const uint64_t out1[2] = {u0.taken.load(), u2.taken.load()};
    const uint64_t in1[2] = {u0.received_count.load(), u2.received_count.load()};
    const uint64_t end = now_ns();
    for (int k = 0; k < 2; ++k) {
        const double nominal = seconds * kRate;
        const auto out = static_cast<double>(out1[k] - out0[k]);
        const auto in = static_cast<double>(in1[k] - in0[k]);
        h.check(out >= nominal / 2 && in >= nominal / 2,
                "unit %d: over %.2f s the pumps moved %.0f samples out and %.0f in (%.0f at the device's pace)", 2 * k,
                seconds, out, in, nominal);
    }
    const XrunCount xr = h.xruns(first, connected + static_cast<uint64_t>(kStartupSeconds * 1e9), end);
    h.check(xr.total() == 0, "xrun lines after start-up: %d underrun, %d wait underrun, %d overrun", xr.underruns,
            xr.wait_underruns, xr.overruns);
    const int failed = h.count_lines(first, "exit thread");
    h.check(failed == 0, "no pump ended (%d 'exit thread' lines)", failed);
    for (int unit = 0; unit < 4; ++unit) {
        h.close_unit(unit, pumps[unit]);
    }
    host.stop();
    h.check_all_released();
    return h.verdict(first);
}

}  // namespace sysdrive
