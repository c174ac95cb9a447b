# Read by CTest in a cross build whose tests run under qemu-user, after the
# tests that gtest_discover_tests found: disables the tests the emulator
# cannot run faithfully, each with its reason in one line.  They run on the
# device and in the ARM guests.  A name that is no longer there stops the
# run, so that a renamed test never reaches qemu-user by mistake.
function(qemu_user_limit program test reason)
  list(FIND ${program}_TESTS ${test} found)
  if(found EQUAL -1)
    message(FATAL_ERROR "qemu_user_limits.cmake: ${program} has no test ${test}")
  endif()
  set_tests_properties(${test} PROPERTIES DISABLED TRUE)
endfunction()

qemu_user_limit(test_connect Connect.APlaybackPumpThatCannotBeCreatedLeavesTheCapturePumpRunning
  "asks for an impossible stack, which qemu-user does not refuse: it grows until the OOM killer ends it")
qemu_user_limit(test_transfer PollFds.OutOfMemoryIsReported
  "caps RLIMIT_AS so that malloc fails, and qemu-user does not apply RLIMIT_AS")
