// alsa-usb-host run --reconnect: after a pump stopped, close every unit,
// look for the USB card every 500 ms and, when it is back, open and connect
// the units again on the same rings.
#include <string>

#include "app/card_list.h"
#include "app/exit_codes.h"
#include "app/run.h"
#include "services/fifo_ids.h"

namespace alsa_usb_host {
namespace {

constexpr int64_t kReconnectLookNs = 500'000'000;  // how often to look for the USB card

}  // namespace

int Run::reconnect(const std::string &why) {
    ++reconnects_;
    close_units();
    for (auto &unit : units_) {
        unit->drain();
    }
    host_.console.message("alsa-usb-host: " + why +
                          "; --reconnect: units closed, looking for the USB card every 500 ms");
    const double since = now_seconds();
    int64_t next = now_ns();
    while (true) {
        if (stop_requested()) {
            return interrupted();
        }
        // No busy loop: one look at the cards every 500 ms.
        next += kReconnectLookNs;
        sleep_until(next);
        host_.console.status("reconnecting: units closed, waiting for the USB card (" +
                             fixed(now_seconds() - since, 1) + " s)");
        if (library_choice(list_cards()) == nullptr) {
            continue;
        }
        const int code = reopen_units();
        if (code == kExitOk) {
            break;
        }
        if (code != kExitNoCard) {
            return code;
        }
        close_units();  // a card came up but could not be opened yet: look again
    }
    if (const int code = connect_units(); code != kExitOk) {
        return code;
    }
    if (drift_) {
        drift_->restart();
    }
    return kExitOk;
}

// The units opened again after a reconnect, on the rings emptied anew.
// Their indices run on, so that in a FIFO trace an index names one place of
// the ring's stream for the whole run: a read after the reconnect can never
// be paired with a write from before it.  kExitNoCard when the card cannot
// be opened (yet).
int Run::reopen_units() {
    for (std::size_t i = 0; i < o_.units.size(); ++i) {
        const int unit = o_.units[i];
        SampleRing *ssr = region_->ring(unit, Direction::kSsr);
        SampleRing *ssw = region_->ring(unit, Direction::kSsw);
        ring_discard(*ssr);
        ring_discard(*ssw);
        units_[i]->rebase();
        touched_.push_back(unit);
        const UeConfig ue = unit_config(unit);
        if (host_.api.pcm_open(CARD_TYPE_CSS, nullptr, &ue) != 0) {
            return fail(kExitFailure,
                        "unit " + std::to_string(unit) + ": the library could not attach its FIFOs again");
        }
        UsbRateConfig rates{o_.rate, o_.rate, 0, 0};
        if (host_.api.pcm_open(CARD_TYPE_USB, &rates, &ue) != 0) {
            return kExitNoCard;
        }
        if (rates.play_rate != rates_[i].play_rate || rates.cap_rate != rates_[i].cap_rate) {
            return fail(kExitFailure, "unit " + std::to_string(unit) + ": the USB card came back at " +
                                          std::to_string(rates.play_rate) + "/" + std::to_string(rates.cap_rate) +
                                          " Hz, not " + std::to_string(rates_[i].play_rate) + "/" +
                                          std::to_string(rates_[i].cap_rate) + " Hz");
        }
        units_[i]->lead(o_.ssw_lead);
    }
    return kExitOk;
}

}  // namespace alsa_usb_host
