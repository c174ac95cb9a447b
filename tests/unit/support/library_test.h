// The fixture every library test starts from: fresh fakes and the library's
// state as it is right after loading.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "alsa_usb.h"
#include "fake/fake_alsa.h"
#include "fake/fake_host.h"
#include "fake/fake_sleep.h"
#include "stdout_capture.h"

namespace support {

// libalsa_pcm_status of a unit, which must succeed.
UnitStatus status_of(int unit);

// Puts every slot, flag and exported object back to its value at load.
// No pump may be running.
void reset_library_state();

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Ends this case's checks and starts afresh, for tests that loop over
    // cases which each need a fresh library and fresh fakes.
    void start_over() {
        TearDown();
        SetUp();
    }

    fake::Alsa &alsa = fake::Alsa::get();
    fake::Host &host = fake::Host::get();
};

}  // namespace support

namespace {

// Names a parameterised case by its `name` in failure messages instead of
// dumping its bytes.  (In an unnamed namespace, so that argument-dependent
// lookup finds it for the cases each test file defines in its own.)
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
    return os << c.name;
}

}  // namespace
