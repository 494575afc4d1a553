# The Debian and RPM packages of the application (cpack -G "DEB;RPM"), built
# from the install rules. Runtime dependencies are computed from the
# executable's libraries, not listed by hand.
set(CPACK_PACKAGE_NAME veltaro-teacher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrix")
set(CPACK_PACKAGE_CONTACT "Kestrix Veltaro desktop team <veltaro-desktop@kestrix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Teacher edition of the Veltaro school platform's desktop client")
set(CPACK_PACKAGE_DESCRIPTION
    "Veltaro Teacher opens the school platform in one window and gives it a secure
connection to the platform's service, the teacher's login kept in the desktop
keyring, saving of generated documents, picking of homework images and
discovery of network scanners on the local network.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB;RPM")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Scanner discovery needs the system's mDNS daemon; everything else works
# without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS avahi-daemon)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Education")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# CPack writes no Epoch tag for the value 0, and has no variable for weak
# dependencies; both go into the RPM build header's extra definitions.
set(CPACK_RPM_SPEC_MORE_DEFINE "Epoch: 0\nRecommends: avahi\n%define _build_id_links none")
# Folders the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    ${CMAKE_INSTALL_PREFIX}/share/applications
    ${CMAKE_INSTALL_PREFIX}/share/metainfo
    ${CMAKE_INSTALL_PREFIX}/share/doc
    ${CMAKE_INSTALL_PREFIX}/share/man
    ${CMAKE_INSTALL_PREFIX}/share/man/man1
    ${CMAKE_INSTALL_PREFIX}/share/icons
    ${CMAKE_INSTALL_PREFIX}/share/icons/hicolor
    ${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/32x32
    ${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/32x32/apps
    ${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/128x128
    ${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/128x128/apps
    ${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/256x256
    ${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/256x256/apps)

include(CPack)
