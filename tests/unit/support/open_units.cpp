/*
 * Sets up a card with four mono devices and a pair of FIFOs per unit, then drives units through
 * the library's open, connect and close calls. A unit has to be opened before it is connected, and
 * the accessors find its PCMs and FIFOs in the fakes by device name or id. TearDown closes the
 * units before the base fixture makes its final checks.
 */
#include "open_units.h"

#include "state/unit_table.h"
#include "stream/pump_lines.h"

namespace support {

void OpenUnitsTest::SetUp() {
    LibraryTest::SetUp();
    use_card({Layout{1, 1}, Layout{1, 1}, Layout{1, 1}, Layout{1, 1}});
    for (int u = 0; u < MAX_UNITS; ++u) {
        host.offer_unit(ssr_id(u), ssw_id(u));
    }
}

void OpenUnitsTest::TearDown() {
    close_all();
    LibraryTest::TearDown();
}

void OpenUnitsTest::use_card(const std::array<Layout, MAX_UNITS> &layouts) {
    // Dropping the earlier cards lets a test call this again to replace the layout that SetUp
    // chose.
    alsa.cards().clear();
    fake::CardSpec card = fake::card(0, "Headset", "Acme USB Headset at usb-0000:00:01.0-1, full speed");
    card.devices.clear();
    for (int d = 0; d < MAX_UNITS; ++d) {
        fake::DeviceSpec device;
        device.number = d;
        // Minimum and maximum get the same value, so the device offers exactly one channel count.
        device.playback.channels_min = layouts[static_cast<size_t>(d)].first;
        device.playback.channels_max = layouts[static_cast<size_t>(d)].first;
        device.capture.channels_min = layouts[static_cast<size_t>(d)].second;
        device.capture.channels_max = layouts[static_cast<size_t>(d)].second;
        card.devices.push_back(device);
    }
    alsa.add_card(card);
}

int OpenUnitsTest::open(int unit, uint32_t rate) {
    const UeConfig ue{2, ssr_id(unit), ssw_id(unit), static_cast<int8_t>(unit)};
    UsbRateConfig rates{rate, rate, 0, 0};
    const int css = libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue);
    const int usb = libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue);
    // The playback PCM is looked up only after both opens succeeded, since a failed USB open may
    // leave none to find.
    if (css == 0 && usb == 0) {
        play(unit)->set_clock(fake::Clock::kAutoConsume);
    }
    // When both opens fail, the CSS error is the one returned.
    return css != 0 ? css : usb;
}

void OpenUnitsTest::connect_streaming(int unit) {
    ASSERT_EQ(libalsa_pcm_connect(unit), 0);
    // 8 * 480 is 3840 frames, which is eight 10 ms periods at the default 48000 Hz.
    ASSERT_TRUE(fake::wait_until([&] { return play(unit)->written_frames() >= 8 * 480; }));
    ASSERT_TRUE(fake::wait_until([&] { return cap(unit)->state() == SND_PCM_STATE_RUNNING; }));
    alsa_usb::pump_lines_flush();  // their start lines are out
}

fake::Pcm *OpenUnitsTest::play(int unit) {
    return alsa.find("hw:0," + std::to_string(unit), SND_PCM_STREAM_PLAYBACK);
}
fake::Pcm *OpenUnitsTest::cap(int unit) { return alsa.find("hw:0," + std::to_string(unit), SND_PCM_STREAM_CAPTURE); }
fake::Fifo *OpenUnitsTest::ssw(int unit) { return host.fifo(fake::location_for(ssw_id(unit))); }
fake::Fifo *OpenUnitsTest::ssr(int unit) { return host.fifo(fake::location_for(ssr_id(unit))); }

void OpenUnitsTest::close_all() {
    StdoutCapture quiet;
    for (int u = 0; u < MAX_UNITS; ++u) {
        using namespace alsa_usb;
        // One leftover is enough, so a half-opened unit is closed too, while a unit that holds
        // nothing gets no close call.
        if (usb_to_css_tid[u] != 0 || css_to_usb_tid[u] != 0 || pcm_handle[u][0] != nullptr ||
            pcm_handle[u][1] != nullptr || cssunit_read_fifo[u] != nullptr || cssunit_write_fifo[u] != nullptr ||
            g_ChannelInstance[u] != CHANNEL_FREE) {
            libalsa_pcm_close(u);
        }
    }
}

}  // namespace support
