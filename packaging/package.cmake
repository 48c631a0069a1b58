# The Debian package: both programs, the resources, the desktop entry and icon, and a systemd
# user unit. `cpack` in a build folder (or ./package) writes quorvel_<version>_<arch>.deb.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorvel.service DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Ferrowl Wardeny")
set(CPACK_PACKAGE_CONTACT "Ferrowl Wardeny <support@ferrowl-wardeny.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Monitor for wireless microphones and in-ear monitors at live shows")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvel watches the wireless microphones and in-ear monitors of a live show: one card per\n\
channel with name, frequency, RF, audio, battery and alerts, in a browser page and a desktop\n\
window, with a day of history, scenes and show files, and phones paired by QR code.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnotify-bin, zenity")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ferrowl-wardeny.invalid/quorvel")
set(CPACK_STRIP_FILES ON)
include(CPack)
