# The part of a Debian cross toolchain that is the same for every target:
# included by <triplet>.cmake after it has set ALSA_USB_CROSS_TRIPLET and
# ALSA_USB_CROSS_PROCESSOR and ALSA_USB_CROSS_EMULATOR.
#
# Debian's crossbuild-essential-<arch> gives the compilers; the target's
# -dev packages (installed as <package>:<arch>) put their libraries, CMake
# packages and .pc files under /usr/lib/<triplet>/ beside the machine's own,
# and their headers under /usr/include (architecture-independent) or
# /usr/include/<triplet>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ALSA_USB_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${ALSA_USB_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${ALSA_USB_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ALSA_USB_CROSS_TRIPLET}-g++)

# Libraries, headers and packages only from the target's directories (the
# cross sysroot /usr/<triplet> and the multiarch ones under /); programs
# such as pkg-config and qemu from the machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ALSA_USB_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# bookworm's pkgconf has no <triplet>-pkg-config: this wrapper looks only at
# the target's .pc files.
set(PKG_CONFIG_EXECUTABLE ${CMAKE_CURRENT_LIST_DIR}/${ALSA_USB_CROSS_TRIPLET}-pkg-config
  CACHE FILEPATH "pkg-config for the target")

# Target programs (tests, gtest_discover_tests at build time) run under
# qemu-user, where it is installed.  No -L: the target's multiarch loader
# finds the target's multiarch libc; the cross sysroot's libc is another
# build of glibc, and mixing the two breaks threaded programs.
find_program(ALSA_USB_QEMU_USER ${ALSA_USB_CROSS_EMULATOR})
if(ALSA_USB_QEMU_USER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ALSA_USB_QEMU_USER})
endif()
