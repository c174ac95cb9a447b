// The entry points of libalsa-usb that the host calls, as function
// pointers: resolved with dlsym from the shared library the program loads,
// or filled in directly by a test that links the library's objects.
#pragma once

#include <string>

#include "alsa_usb.h"

namespace alsa_usb_host {

struct LibraryApi {
    int (*pcm_open)(int, UsbRateConfig *, const UeConfig *) = nullptr;
    int (*set_appthread_priority)(int32_t) = nullptr;
    int (*set_playback_prefill)(int32_t) = nullptr;  // optional: only --prefill needs it
    int (*pcm_connect)(int) = nullptr;
    int (*pcm_close)(int) = nullptr;
    void (*set_usb_path)(int, int) = nullptr;
    int (*pcm_status)(int, UnitStatus *) = nullptr;
};

// A loaded libalsa-usb.  dlopen with RTLD_NOW: every symbol the library
// needs, the host services included, must resolve at once, so a host that
// does not export its services fails here and not in a pump.
class LoadedLibrary {
public:
    // Loads `path` (a file name searched like any dlopen, or a path).
    // Returns nullptr and a one-line reason when it cannot be loaded or is
    // not libalsa-usb.  Entry points the library lacks stay null.
    static LoadedLibrary *load(const std::string &path, std::string &error);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    const LibraryApi &api() const { return api_; }

private:
    LoadedLibrary(void *handle, LibraryApi api) : handle_(handle), api_(api) {}
    void *handle_;
    LibraryApi api_;
};

// The first entry point that `run` needs and `api` lacks, or nullptr.
const char *missing_for_run(const LibraryApi &api);

}  // namespace alsa_usb_host
