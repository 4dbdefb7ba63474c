# Packages for the board, made by tools/package.sh. The 32-bit board build
# (preset "board") makes a Debian package for armel and one for armhf
# (package presets board-armel and board-armhf), and a plain tar archive for
# boards without dpkg (board-tar): all three hold the same program, linked
# statically for every 32-bit ARM core from ARMv5TE on, and its man page.
# The 64-bit board build (preset "board-arm64") makes the arm64 package and
# its own archive (board-arm64, board-arm64-tar), for ARMv8-A on.
set(CPACK_GENERATOR DEB)

# The maintainer as Debian's own tools take it: the name from DEBFULLNAME,
# or else from DEBEMAIL when it reads "Name <address>", the address from
# DEBEMAIL. The default is no one's mailbox (.invalid), which lintian
# accepts.
function(setpoint_maintainer result)
  set(name "setpoint_link developers")
  set(address "dev@setpoint-link.invalid")
  if(DEFINED ENV{DEBEMAIL} AND "$ENV{DEBEMAIL}" MATCHES "^(.*[^ ]) *<([^>]+)>$")
    set(name "${CMAKE_MATCH_1}")
    set(address "${CMAKE_MATCH_2}")
  elseif(NOT "$ENV{DEBEMAIL}" STREQUAL "")
    set(address "$ENV{DEBEMAIL}")
  endif()
  if(NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(name "$ENV{DEBFULLNAME}")
  endif()
  set(${result} "${name} <${address}>" PARENT_SCOPE)
endfunction()

# Every package carries the licence in Debian's machine-readable form, the
# changelog, whose latest entry must be this version's, and lintian's one
# override with its reason.
set(setpoint_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${setpoint_changelog} latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^setpoint-link \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's latest entry is not for version "
    "${PROJECT_VERSION}: ${latest}")
endif()
set(setpoint_doc ${CMAKE_INSTALL_DATADIR}/doc/setpoint-link)
add_custom_command(
  OUTPUT changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${setpoint_changelog} changelog
  COMMAND gzip -9nf changelog
  DEPENDS ${setpoint_changelog}
  VERBATIM)
add_custom_target(changelog ALL DEPENDS changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${setpoint_doc})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME setpoint-link)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(setpoint_package_cores "The program is linked statically and runs on every 64-bit ARM core from
ARMv8-A on (the Raspberry Pi 3's Cortex-A53, the Pi 4's Cortex-A72, the
Pi 5's Cortex-A76) in a 64-bit system; it needs no other package.")
else()
  set(setpoint_package_cores "The program is linked statically and runs on every 32-bit ARM core from
ARMv5TE on (ARMv6 as on the Raspberry Pi Zero and 1, ARMv7, ARMv8 in a
32-bit system); it needs no other package.")
endif()
set(CPACK_PACKAGE_NAME setpoint-link)
set(CPACK_PACKAGE_VENDOR "setpoint_link developers")
setpoint_maintainer(CPACK_PACKAGE_CONTACT)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "operator console for setpoints on a serial line, and framed TCP link server")
set(CPACK_PACKAGE_DESCRIPTION
"setpoint_link runs on the board's terminal in two phases. First a one-key
operator menu steps a turn value and takes a desired velocity setpoint;
every change goes out on the serial device (${SERIAL_DEVICE}, 115200 baud,
8 data bits, raw) as one text line with five decimals.

Then, on key v, it becomes a TCP server (port 10001 or the port given as
its argument) for one client at a time: it cuts the client's byte stream
into frames that begin with 0xFD and end with 0xFF and prints each frame.
The port has no authentication: use it on a trusted network only.

${setpoint_package_cores}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_STRIP_FILES ON)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(setpoint_archive_arch arm64)
elseif(CMAKE_CROSSCOMPILING)
  # The architecture of the code; the armhf package changes only this.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
  set(setpoint_archive_arch arm)
endif()
# No Depends: a static program needs no C library package, so the packages
# install on a board with an old C library, or with none from dpkg.
# The archive holds usr/bin and usr/share at its top, to be unpacked into
# the board's root file system.
# (The Debian packages take their own names, DEB-DEFAULT.)
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${setpoint_archive_arch}-static")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
