# 32-bit ARM (Debian armhf): cmake --toolchain cmake/toolchains/arm-linux-gnueabihf.cmake
set(ALSA_USB_CROSS_TRIPLET arm-linux-gnueabihf)
set(ALSA_USB_CROSS_PROCESSOR arm)
set(ALSA_USB_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
