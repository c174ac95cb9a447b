// alsa-usb-host list.
#include <string>

#include "app/card_list.h"
#include "app/commands.h"
#include "app/exit_codes.h"
#include "services/fifo_ids.h"

namespace alsa_usb_host {
namespace {

// "-" stands for a device that reports neither direction.
std::string directions(const PcmDeviceInfo &pcm) {
    if (pcm.playback && pcm.capture) {
        return "playback+capture";
    }
    return pcm.playback ? "playback" : (pcm.capture ? "capture" : "-");
}

}  // namespace

int list_command(const Options &, HostContext &host) {
    Console &console = host.console;
    // Any card type other than CSS and USB makes the library walk the cards
    // and print what it finds, without opening anything.
    console.result("The library's card walk:");
    UsbRateConfig rates{};
    const UeConfig ue = unit_config(0);
    (void)host.api.pcm_open(0, &rates, &ue);
    // The library's lines travel through the pipe and the reader thread. Without this wait they
    // could turn up in the middle of the host's own list below.
    host.output.sync();

    const std::vector<CardInfo> cards = list_cards();
    console.result("");
    if (cards.empty()) {
        console.result("No ALSA cards: this machine has no sound hardware that alsa-lib can see.");
        // Finding no card, or no USB card further down, is a valid answer for a listing and not an
        // error, so the exit status is still 0.
        return kExitOk;
    }
    // Points into cards, or is null, so the vector must not change while choice is in use.
    const CardInfo *choice = library_choice(cards);
    console.result("Cards:");
    for (const CardInfo &card : cards) {
        std::string line = "  card " + std::to_string(card.number) + "  " + card.id + "  [" + card.driver + "]  " +
                           card.longname;
        // Compared by address, which works because the loop walks the same vector by reference. A
        // copy of each card would never match.
        if (&card == choice) {
            line += "   <- the library opens this card";
        } else if (library_would_match(card)) {
            line += "   (USB, but not the first within the library's five)";
        }
        console.result(line);
        for (const PcmDeviceInfo &pcm : card.devices) {
            console.result("      pcm " + std::to_string(pcm.device) + "  " + pcm.id + " (" + pcm.name + ")  " +
                           directions(pcm));
        }
    }
    console.result("");
    if (choice == nullptr) {
        console.result("No USB card among the first five: `run` would fail with \"no USB sound card\".");
        return kExitOk;
    }
    for (int unit = 0; unit < MAX_UNITS; ++unit) {
        bool present = false;
        for (const PcmDeviceInfo &pcm : choice->devices) {
            // Unit N is tied to PCM device N, and the device must offer both directions. If the
            // card's only such device is 0, unit 0 is shown plain and unit 1 gets the note that
            // its open fails.
            present = present || (pcm.device == unit && pcm.playback && pcm.capture);
        }
        console.result("  unit " + std::to_string(unit) + " -> hw:" + std::to_string(choice->number) + "," +
                       std::to_string(unit) + (present ? "" : "   (no such playback+capture device: open fails)"));
    }
    return kExitOk;
}

}  // namespace alsa_usb_host
