# Read by CTest in a cross build whose tests run under qemu-user, after the
# tests that gtest_discover_tests found: disables the reference host's tests
# the emulator cannot run faithfully, each with its reason.
include(${CMAKE_CURRENT_LIST_DIR}/../../tests/unit/qemu_user_limit.cmake)

foreach(lead 0 1 2)
  qemu_user_limit(host_streaming_test Leads/ToneWithLead.SpeakerGetsTheLeadThenTheExactToneAtThePeriodsCadence/Lead${lead}
    "counts the host thread's context switches, which qemu-user's emulated system calls multiply")
endforeach()

qemu_user_limit(host_streaming_test Streaming.LoopbackPlaybackPumpFindsAWholePeriodAtEveryTake
  "counts the host thread's context switches, which qemu-user's emulated system calls multiply")

qemu_user_limit(host_program_test ProgramMemory.ATraceBufferThatCannotBeHadIsRefusedAndLeavesNothing
  "sets RLIMIT_AS, which qemu-user does not apply to the emulated program")
