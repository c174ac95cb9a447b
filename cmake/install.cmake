# Installs the library, its headers, its manual page, a pkg-config file and a
# CMake package config (AlsaUsb::alsa-usb), so a host can build against either.
include(CMakePackageConfigHelpers)

install(TARGETS alsa-usb EXPORT AlsaUsbTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/alsa_usb.h ${PROJECT_SOURCE_DIR}/src/host/alsa_usb_host_services.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/libalsa-usb.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
# The engine-side drift compensator (drift/), a static library for hosts:
# AlsaUsb::alsa-usb-drift, or -lalsa-usb-drift -lsamplerate -lm.
install(TARGETS alsa-usb-drift EXPORT AlsaUsbTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/drift/include/alsa_usb_drift.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT AlsaUsbTargets NAMESPACE AlsaUsb:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/AlsaUsb)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/AlsaUsbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/AlsaUsbConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/AlsaUsb)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/AlsaUsbConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/AlsaUsbConfig.cmake ${PROJECT_BINARY_DIR}/AlsaUsbConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/AlsaUsb)

# alsa-usb.pc names the prefix, which `cmake --install --prefix` can choose
# after configuring.  So the file is made in two passes: now everything but
# the prefix, at install time the prefix the files go under (without
# DESTDIR, which only stages them).
function(alsa_usb_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(ALSA_USB_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
alsa_usb_pc_dir(ALSA_USB_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
alsa_usb_pc_dir(ALSA_USB_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/alsa-usb.pc.in ${PROJECT_BINARY_DIR}/alsa-usb.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/alsa-usb.pc.in\" \"${PROJECT_BINARY_DIR}/alsa-usb.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/alsa-usb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
