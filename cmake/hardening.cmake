# The distribution's hardening flags for release builds: stack protector,
# fortified functions, format checks, control-flow protection, full RELRO with
# immediate binding, and a position-independent executable. Where
# dpkg-buildflags exists its flags are used (with every hardening feature
# asked for); elsewhere the same set stands here. Test and sanitizer trees keep
# their own flags: fortify and the sanitizers replace the same functions.
if(NOT VELTARO_TEST_SEAMS AND NOT VELTARO_SANITIZE)
  set(_veltaro_hardening_default ON)
else()
  set(_veltaro_hardening_default OFF)
endif()
option(VELTARO_HARDENING "Build with the distribution's hardening flags" ${_veltaro_hardening_default})

if(VELTARO_HARDENING)
  if(VELTARO_SANITIZE)
    message(FATAL_ERROR "VELTARO_HARDENING and VELTARO_SANITIZE exclude each other")
  endif()
  find_program(VELTARO_DPKG_BUILDFLAGS dpkg-buildflags)
  mark_as_advanced(VELTARO_DPKG_BUILDFLAGS)
  set(_compile "")
  set(_link "")
  if(VELTARO_DPKG_BUILDFLAGS)
    # Run from the source folder, so the file-prefix map it adds makes the
    # recorded source paths relative to the checkout.
    foreach(_what CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${VELTARO_DPKG_BUILDFLAGS} --get ${_what}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _status)
      if(NOT _status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${_what} failed")
      endif()
      separate_arguments(_flags UNIX_COMMAND "${_flags}")
      if(_what STREQUAL LDFLAGS)
        list(APPEND _link ${_flags})
      else()
        list(APPEND _compile ${_flags})
      endif()
    endforeach()
  else()
    set(_compile -O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security)
    set(_link -Wl,-z,relro -Wl,-z,now)
  endif()
  # Control-flow protection, where the target has it: older dpkg-buildflags
  # do not add it.
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fcf-protection VELTARO_HAS_CF_PROTECTION)
  if(VELTARO_HAS_CF_PROTECTION AND NOT "-fcf-protection" IN_LIST _compile)
    list(APPEND _compile -fcf-protection)
  endif()
  # Every executable is position-independent, linked as such.
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(${_compile})
  add_link_options(${_link})
  message(STATUS "Hardening: ${_compile} ${_link}")
endif()
