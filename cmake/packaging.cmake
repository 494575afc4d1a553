# The Debian and RPM packages of the application (cpack -G "DEB;RPM"), built
# from the install rules, each with its debug symbols in a package of their
# own. Runtime dependencies are computed from the executable's libraries, not
# listed by hand; only the font for the interface's Chinese texts is named.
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
# Not stripped at installation: the debug information is split off into the
# debug packages first (cmake/debug-packages.cmake).
set(CPACK_STRIP_FILES OFF)
set(CPACK_GENERATOR "DEB;RPM")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every text of the window is Chinese: without a CJK font each one is a row
# of empty boxes. The page's style sheet names the same fonts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
# Scanner discovery needs the system's mDNS daemon; everything else works
# without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS avahi-daemon)

# veltaro_rpm_changelog(DEBIAN_CHANGELOG OUTPUT EPOCH RELEASE): the entries of
# a Debian changelog in the form of an RPM spec's %changelog, newest first.
function(veltaro_rpm_changelog _in _out _epoch _release)
  file(STRINGS ${_in} _lines)
  set(_text "")
  set(_version "")
  set(_items "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
      set(_version ${CMAKE_MATCH_1})
      set(_items "")
    elseif(_line MATCHES "^  \\* (.*)$")
      string(APPEND _items "- ${CMAKE_MATCH_1}\n")
    elseif(_line MATCHES "^    (.*)$")
      string(APPEND _items "  ${CMAKE_MATCH_1}\n")
    elseif(_line MATCHES "^ -- (.+>)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      set(_day ${CMAKE_MATCH_3})
      if(_day LESS 10)
        set(_day "0${_day}")
      endif()
      if(NOT _text STREQUAL "")
        string(APPEND _text "\n")
      endif()
      string(APPEND _text
             "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${_day} ${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${_epoch}:${_version}-${_release}\n${_items}")
    endif()
  endforeach()
  if(_text STREQUAL "")
    message(FATAL_ERROR "${_in} holds no changelog entry")
  endif()
  file(WRITE ${_out} "${_text}")
endfunction()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Education")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# The desktop entry names the executable's absolute path. CPack's own
# default (CPACK_PACKAGE_RELOCATABLE) would make it relocatable all the same.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# The same fonts under the names RPM-based distributions give them.
set(CPACK_RPM_PACKAGE_REQUIRES
    "(google-noto-sans-cjk-fonts or google-noto-sans-cjk-ttc-fonts or wqy-microhei-fonts or wqy-zenhei-fonts)")
# The package changelog, from the same source as the Debian one.
veltaro_rpm_changelog(${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/rpm-changelog 0
                      "${CPACK_RPM_PACKAGE_RELEASE}")
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/packaging/rpm-changelog)
# CPack writes no Epoch tag for the value 0 and has no variables for the
# packager or weak dependencies: they go into the spec's extra definitions.
# The requirements computed from the executable keep every soname and every
# symbol version but the one that names the TLS library Debian's libcurl was
# built with: other distributions' libcurl provides the soname alone.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "Epoch: 0
Packager: ${CPACK_PACKAGE_CONTACT}
Recommends: avahi
%define _build_id_links none
%global __requires_exclude ^libcurl[.]so[.][0-9]+[(]CURL_[A-Z]+_[0-9]+[)]")
# The debug packages, veltaro-teacher-dbgsym and veltaro-teacher-debuginfo,
# are split off by a script of ours: CPack's Debian one writes its build
# folder into the md5sums and leaves the documentation out, and its RPM one
# needs the build's absolute source paths, which the distribution flags map
# away.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debug-packages.cmake)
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
