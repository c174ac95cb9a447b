# qemu_user_limit(<program> <test> <reason>), for the qemu_user_limits.cmake
# files that CTest reads in a cross build whose tests run under qemu-user:
# disables one test that gtest_discover_tests found in <program>.  A name that
# is no longer there stops the run, so that a renamed test never reaches
# qemu-user by mistake.
function(qemu_user_limit program test reason)
  list(FIND ${program}_TESTS ${test} found)
  if(found EQUAL -1)
    message(FATAL_ERROR "qemu_user_limits.cmake: ${program} has no test ${test}")
  endif()
  set_tests_properties(${test} PROPERTIES DISABLED TRUE)
endfunction()
