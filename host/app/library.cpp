// Loading libalsa-usb and resolving its entry points.
#include "app/library.h"

#include <dlfcn.h>

namespace alsa_usb_host {
namespace {

// Leaves fn null when the library lacks the symbol.
template <typename Fn>
void resolve(void *handle, const char *name, Fn &fn) {
    // POSIX guarantees that a function's address survives this round trip.
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

LoadedLibrary *LoadedLibrary::load(const std::string &path, std::string &error) {
    // RTLD_LOCAL keeps the library's symbols out of the global lookup scope, so the host reaches
    // them through the pointers resolved below.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror hands out its message once and then forgets it, so it is read straight after the
        // failure and kept in a variable for the null test.
        const char *why = dlerror();
        error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return nullptr;
    }
    LibraryApi api;
    resolve(handle, "libalsa_pcm_open", api.pcm_open);
    resolve(handle, "libalsa_set_appthread_priority", api.set_appthread_priority);
    resolve(handle, "libalsa_set_playback_prefill", api.set_playback_prefill);
    resolve(handle, "libalsa_pcm_connect", api.pcm_connect);
    resolve(handle, "libalsa_pcm_close", api.pcm_close);
    resolve(handle, "setUSBpath", api.set_usb_path);
    resolve(handle, "libalsa_pcm_status", api.pcm_status);
    // This one symbol decides whether the file is accepted. The other pointers may be null here,
    // and whoever calls through them has to check first.
    if (api.pcm_open == nullptr) {
        error = path + " has no libalsa_pcm_open: not libalsa-usb";
        (void)dlclose(handle);
        return nullptr;
    }
    // The object owns the handle from here on and closes it in its destructor.
    return new LoadedLibrary(handle, api);
}

// Pointers copied out of api() must not be called after this, since the code behind them may be
// unmapped.
LoadedLibrary::~LoadedLibrary() { (void)dlclose(handle_); }

// Checks just what every run calls. A null set_playback_prefill or set_usb_path is not reported
// here. The names returned are literals, so the caller frees nothing.
const char *missing_for_run(const LibraryApi &api) {
    if (api.pcm_open == nullptr) {
        return "libalsa_pcm_open";
    }
    if (api.set_appthread_priority == nullptr) {
        return "libalsa_set_appthread_priority";
    }
    if (api.pcm_connect == nullptr) {
        return "libalsa_pcm_connect";
    }
    if (api.pcm_close == nullptr) {
        return "libalsa_pcm_close";
    }
    if (api.pcm_status == nullptr) {
        return "libalsa_pcm_status";
    }
    return nullptr;
}

}  // namespace alsa_usb_host
