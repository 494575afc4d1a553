# CPack pre-build script of both generators: splits the debug information
# off every ELF file of the staging tree (compressed, under
# /usr/lib/debug/.build-id/<xx>/<rest>.debug, where debuggers look it up by
# the file's build id), strips the file and links it to its debug file, then
# builds the debug package from those files next to the package:
# veltaro-teacher-dbgsym (.deb) or veltaro-teacher-debuginfo (.rpm).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(_tools objcopy readelf dpkg-deb dpkg)
  set(_name ${CPACK_PACKAGE_NAME}-dbgsym)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(_tools objcopy readelf rpmbuild)
  set(_name ${CPACK_PACKAGE_NAME}-debuginfo)
else()
  return()
endif()
foreach(_tool IN LISTS _tools)
  string(REPLACE "-" "_" _var ${_tool})
  find_program(_${_var} ${_tool} REQUIRED)
endforeach()

set(_top ${CPACK_TOPLEVEL_DIRECTORY}/debug-package)
set(_debug_root ${_top}/root)
file(REMOVE_RECURSE ${_top})

file(GLOB_RECURSE _files LIST_DIRECTORIES false ${CPACK_TEMPORARY_DIRECTORY}/*)
set(_debug_files "")
set(_build_ids "")
foreach(_file IN LISTS _files)
  if(IS_SYMLINK ${_file})
    continue()
  endif()
  file(READ ${_file} _magic LIMIT 4 HEX)
  if(NOT _magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${_readelf} -n ${_file} OUTPUT_VARIABLE _notes
                  COMMAND_ERROR_IS_FATAL ANY)
  if(NOT _notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${_file} carries no build id")
  endif()
  list(APPEND _build_ids ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  set(_debug /usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  get_filename_component(_dir ${_debug_root}${_debug} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  execute_process(COMMAND ${_objcopy} --only-keep-debug --compress-debug-sections ${_file} ${_debug_root}${_debug} COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${_debug_root}${_debug} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND ${_objcopy} --strip-unneeded --remove-section=.comment ${_file} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${_objcopy} --add-gnu-debuglink=${_debug_root}${_debug} ${_file}
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND _debug_files ${_debug})
endforeach()
if(NOT _debug_files)
  message(FATAL_ERROR "no ELF file to take debug information from")
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
  # As the distribution's own debug packages are made: its documentation
  # folder is the package's, which it depends on in the same version.
  execute_process(COMMAND ${_dpkg} --print-architecture OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  file(MAKE_DIRECTORY ${_debug_root}/DEBIAN ${_debug_root}/usr/share/doc)
  file(CREATE_LINK ${CPACK_PACKAGE_NAME} ${_debug_root}/usr/share/doc/${_name} SYMBOLIC)
  list(JOIN _build_ids " " _ids)
  set(_size 0)
  set(_sums "")
  foreach(_debug IN LISTS _debug_files)
    file(SIZE ${_debug_root}${_debug} _bytes)
    math(EXPR _size "${_size} + (${_bytes} + 1023) / 1024")
    file(MD5 ${_debug_root}${_debug} _md5)
    string(SUBSTRING ${_debug} 1 -1 _relative)
    string(APPEND _sums "${_md5}  ${_relative}\n")
  endforeach()
  file(WRITE ${_debug_root}/DEBIAN/md5sums "${_sums}")
  file(WRITE ${_debug_root}/DEBIAN/control "Package: ${_name}
Source: ${CPACK_PACKAGE_NAME}
Version: ${CPACK_PACKAGE_VERSION}
Auto-Built-Package: debug-symbols
Architecture: ${_arch}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${_size}
Depends: ${CPACK_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})
Section: debug
Priority: optional
Description: debug symbols for ${CPACK_PACKAGE_NAME}
Build-Ids: ${_ids}
")
  # The debug sections are compressed already: xz would spend half a minute
  # on them for nothing.
  execute_process(
    COMMAND ${_dpkg_deb} -Zgzip --build --root-owner-group ${_debug_root}
            ${CPACK_PACKAGE_DIRECTORY}/${_name}_${CPACK_PACKAGE_VERSION}_${_arch}.deb
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()

list(JOIN _debug_files "\n" _file_list)
file(READ ${CPACK_RPM_CHANGELOG_FILE} _changelog)
file(WRITE ${_top}/${_name}.spec "Name: ${_name}
Version: ${CPACK_PACKAGE_VERSION}
Release: ${CPACK_RPM_PACKAGE_RELEASE}
Epoch: 0
Summary: Debug information for package ${CPACK_PACKAGE_NAME}
License: ${CPACK_RPM_PACKAGE_LICENSE}
Group: Development/Debug
Vendor: ${CPACK_PACKAGE_VENDOR}
Packager: ${CPACK_PACKAGE_CONTACT}
Requires: ${CPACK_PACKAGE_NAME} = 0:${CPACK_PACKAGE_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}
AutoReqProv: no
%define debug_package %{nil}
%define _build_id_links none
%define __os_install_post %{nil}
%define _rpmdir ${CPACK_PACKAGE_DIRECTORY}
%define _rpmfilename %{name}-%{version}-%{release}.%{arch}.rpm

%description
The debug information of ${CPACK_PACKAGE_NAME}, found by debuggers through the
build id of its executable: it turns the addresses of a crash report into
function names and source lines.

%install
cp -a ${_debug_root}/. %{buildroot}/

%files
%defattr(-,root,root,-)
${_file_list}

%changelog
${_changelog}")

execute_process(
  COMMAND ${_rpmbuild} -bb --quiet --define "_topdir ${_top}/rpmbuild" ${_top}/${_name}.spec
  OUTPUT_FILE ${_top}/rpmbuild.log ERROR_FILE ${_top}/rpmbuild.log
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  file(READ ${_top}/rpmbuild.log _log)
  message(FATAL_ERROR "rpmbuild of ${_name} failed:\n${_log}")
endif()
