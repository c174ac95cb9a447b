# 64-bit ARM (Debian arm64): cmake --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
set(ALSA_USB_CROSS_TRIPLET aarch64-linux-gnu)
set(ALSA_USB_CROSS_PROCESSOR aarch64)
set(ALSA_USB_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
