// The status query behind the run command's check for a stopped pump.
#include "app/pump_watch.h"

namespace alsa_usb_host {

std::string stopped_pump(const LibraryApi &api, const std::vector<int> &units) {
    for (const int unit : units) {
        UnitStatus status{};
        if (api.pcm_status(unit, &status) != 0) {
            continue;  // the library printed why; a unit it cannot report on is not one that stopped
        }
        if (status.playback_pump == PUMP_ENDED) {
            return "the library's playback pump stopped (write failed: " + std::to_string(status.playback_error) +
                   "); closing";
        }
        if (status.capture_pump == PUMP_ENDED) {
            return "the library's capture pump stopped (read failed); closing";
        }
    }
    return "";
}

}  // namespace alsa_usb_host
