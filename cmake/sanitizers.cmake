# ALSA_USB_SANITIZE=address,undefined or thread instruments every target.
if(ALSA_USB_SANITIZE)
  add_compile_options(-fsanitize=${ALSA_USB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ALSA_USB_SANITIZE})
endif()
