// The control-interface calls of the fake: card enumeration, card and PCM
// information.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fake_alsa.h"

using fake::Alsa;
using fake::CardSpec;

// Answers card and PCM queries from the card list a test scripts in Alsa. A caller walks it in
// steps: snd_card_next from -1 for each card number, snd_ctl_open on "hw:N", snd_ctl_card_info,
// then snd_ctl_pcm_next_device and snd_ctl_pcm_info for the devices. The handle stores just the
// card number and each query looks the card up again, so a card taken out of the list while its
// handle is open turns up as -ENODEV. An injected fault returns before an output is written.
struct _snd_ctl {
    int card;
};

struct _snd_ctl_card_info {
    int card;
    char id[64];
    char longname[128];
};

struct _snd_pcm_info {
    unsigned int device;
    int stream;
    char id[64];
};

namespace {

// Raised by a successful snd_ctl_open and lowered by snd_ctl_close on a non-null handle, so a
// value above 0 at the end of a test means a handle was left open.
std::atomic<int> open_ctls{0};

// The result points into Alsa's card vector, so it must not be kept across a change to that list.
// The first entry wins when two cards share a number.
const CardSpec *find_card(int number) {
    for (const CardSpec &card_spec : Alsa::get().cards()) {
        if (card_spec.number == number) {
            return &card_spec;
        }
    }
    return nullptr;
}

}  // namespace

int fake::open_ctl_count() { return open_ctls.load(); }

extern "C" {

size_t snd_ctl_card_info_sizeof(void) { return sizeof(_snd_ctl_card_info); }
size_t snd_pcm_info_sizeof(void) { return sizeof(_snd_pcm_info); }

int snd_card_next(int *card) {
    if (const int code = fake::enter_call("snd_card_next", std::to_string(*card))) {
        return code;
    }
    // Finds the smallest number above *card, so the list need not be sorted. A negative next means
    // no candidate yet: with cards 2 and 0, *card goes -1, 0, 2 and then back to -1, which ends
    // the walk.
    int next = -1;
    for (const CardSpec &card_spec : Alsa::get().cards()) {
        if (card_spec.number > *card && (next < 0 || card_spec.number < next)) {
            next = card_spec.number;
        }
    }
    *card = next;
    return 0;
}

int snd_ctl_open(snd_ctl_t **ctlp, const char *name, int mode) {
    if (const int code = fake::enter_call("snd_ctl_open", std::string(name) + " " + std::to_string(mode))) {
        return code;
    }
    int number = 0;
    char tail = 0;
    // The trailing %c catches anything after the number: "hw:1" converts one item and passes,
    // while "hw:1,0" converts two and is refused, as a control name carries no device.
    if (std::sscanf(name, "hw:%d%c", &number, &tail) != 1 || find_card(number) == nullptr) {
        return -ENOENT;
    }
    *ctlp = new _snd_ctl{number};
    ++open_ctls;
    return 0;
}

int snd_ctl_close(snd_ctl_t *ctl) {
    // The code from enter_call is dropped on purpose here: an injected fault is used up, yet the
    // handle is still freed and the count still falls.
    fake::enter_call("snd_ctl_close", ctl == nullptr ? "(null)" : "hw:" + std::to_string(ctl->card));
    if (ctl != nullptr) {
        --open_ctls;
    }
    delete ctl;
    return 0;
}

int snd_ctl_card_info(snd_ctl_t *ctl, snd_ctl_card_info_t *info) {
    if (const int code = fake::enter_call("snd_ctl_card_info", "hw:" + std::to_string(ctl->card))) {
        return code;
    }
    const CardSpec *card_spec = find_card(ctl->card);
    if (card_spec == nullptr) {
        return -ENODEV;
    }
    info->card = card_spec->number;
    // snprintf cuts a long text to the field and still terminates it: 63 characters of the id and
    // 127 of the longname survive.
    std::snprintf(info->id, sizeof info->id, "%s", card_spec->id.c_str());
    std::snprintf(info->longname, sizeof info->longname, "%s", card_spec->longname.c_str());
    return 0;
}

void snd_ctl_card_info_clear(snd_ctl_card_info_t *info) {
    fake::enter_call("snd_ctl_card_info_clear");
    std::memset(info, 0, sizeof *info);
}

int snd_ctl_card_info_get_card(const snd_ctl_card_info_t *info) { return info->card; }
const char *snd_ctl_card_info_get_id(const snd_ctl_card_info_t *info) { return info->id; }
const char *snd_ctl_card_info_get_longname(const snd_ctl_card_info_t *info) { return info->longname; }

int snd_ctl_pcm_next_device(snd_ctl_t *ctl, int *device) {
    if (const int code = fake::enter_call("snd_ctl_pcm_next_device", std::to_string(*device))) {
        return code;
    }
    const CardSpec *card_spec = find_card(ctl->card);
    if (card_spec == nullptr) {
        return -ENODEV;
    }
    // The same search as in snd_card_next, over the device numbers of one card; -1 tells the
    // caller there are no more devices.
    int next = -1;
    for (const fake::DeviceSpec &dev : card_spec->devices) {
        if (dev.number > *device && (next < 0 || dev.number < next)) {
            next = dev.number;
        }
    }
    *device = next;
    return 0;
}

void snd_pcm_info_set_device(snd_pcm_info_t *info, unsigned int device) { info->device = device; }

int snd_ctl_pcm_info(snd_ctl_t *ctl, snd_pcm_info_t *info) {
    if (const int code = fake::enter_call("snd_ctl_pcm_info", std::to_string(info->device) + " " +
                                                                  std::to_string(info->stream))) {
        return code;  // as the ioctl fails: the container keeps what it held
    }
    // Cleared before the lookups, so that -ENODEV or -ENOENT leaves an empty id and not the name
    // of the device asked about before.
    std::memset(info->id, 0, sizeof info->id);
    const CardSpec *card_spec = find_card(ctl->card);
    if (card_spec == nullptr) {
        return -ENODEV;
    }
    for (const fake::DeviceSpec &dev : card_spec->devices) {
        if (dev.number == static_cast<int>(info->device)) {
            std::snprintf(info->id, sizeof info->id, "%s", dev.id.c_str());
            return 0;
        }
    }
    return -ENOENT;
}

const char *snd_pcm_info_get_id(const snd_pcm_info_t *info) { return info->id; }

}  // extern "C"
