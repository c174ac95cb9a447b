// The fixture every library test starts from: fresh fakes and the library's
// state as it is right after loading.
#pragma once

#include <gtest/gtest.h>

#include "fake/fake_alsa.h"
#include "fake/fake_host.h"
#include "fake/fake_sleep.h"
#include "stdout_capture.h"

namespace support {

// Puts every slot, flag and exported object back to its value at load.
// No pump may be running.
void reset_library_state();

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fake::Alsa &alsa = fake::Alsa::get();
    fake::Host &host = fake::Host::get();
};

}  // namespace support
