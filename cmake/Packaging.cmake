# Install rules and Debian packages (CPack DEB), one package per component:
#
#   meshprobe        the agent in /usr/bin, meshprobe.service, /etc/default/meshprobe
#                    and the (empty) firmware directory for the integrator's image
#   meshprobe-tools  the co-processor emulator and the developer tools
#
# Packages are built with the prefix /usr (presets package-amd64 and
# package-armhf, scripts/package.sh): /usr/bin, /etc/default,
# /lib/systemd/system. Cross builds with cmake/toolchain-armhf.cmake give
# armhf packages. See docs/release.md.

include(GNUInstallDirs)

set(MESHPROBE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)

# Fixed system paths of the hub: the agent reads its firmware from this
# directory whatever the install prefix.
set(MESHPROBE_FIRMWARE_DIR "/var/lib/brannoc/meshprobe/firmware" CACHE PATH
    "Firmware directory owned by the meshprobe package")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # Debian 12 packages ship units under /lib (merged-/usr moratorium).
  set(_mp_unit_dir_default "/lib/systemd/system")
else()
  set(_mp_unit_dir_default "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(MESHPROBE_SYSTEMD_UNIT_DIR "${_mp_unit_dir_default}" CACHE PATH "Directory of meshprobe.service")

# --- agent ------------------------------------------------------------------
# The unit and the conffiles list name the installed paths of this prefix.
set(MESHPROBE_BIN "${CMAKE_INSTALL_FULL_BINDIR}/meshprobe")
set(MESHPROBE_DEFAULTS_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/meshprobe")
configure_file(${MESHPROBE_PACKAGING_DIR}/meshprobe.service.in
               ${CMAKE_BINARY_DIR}/packaging/meshprobe.service @ONLY)
configure_file(${MESHPROBE_PACKAGING_DIR}/deb/conffiles.in
               ${CMAKE_BINARY_DIR}/packaging/conffiles @ONLY)

install(TARGETS meshprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${CMAKE_BINARY_DIR}/packaging/meshprobe.service
        DESTINATION ${MESHPROBE_SYSTEMD_UNIT_DIR} COMPONENT agent)
install(FILES ${MESHPROBE_PACKAGING_DIR}/default RENAME meshprobe
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default COMPONENT agent)
# The image and its version file come from the integrator; the package owns
# the empty directory.
install(DIRECTORY DESTINATION ${MESHPROBE_FIRMWARE_DIR} COMPONENT agent)

# --- tools ------------------------------------------------------------------
foreach(_mp_tool meshprobe-emu meshprobe-scan)
  if(TARGET ${_mp_tool})
    install(TARGETS ${_mp_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# --- CPack ------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME meshprobe)
set(CPACK_PACKAGE_VENDOR "Brannoc")
set(CPACK_PACKAGE_VERSION ${MESHPROBE_BUILD_VERSION})
set(CPACK_PACKAGE_CONTACT "Brannoc hub team <hub@brannoc.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL agent tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

# The toolchain file names the target architecture (armhf); a native build
# packages for the build machine's own (dpkg --print-architecture).
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  find_program(MESHPROBE_DPKG dpkg)
  if(MESHPROBE_DPKG)
    execute_process(COMMAND ${MESHPROBE_DPKG} --print-architecture
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

# Library dependencies from dpkg-shlibdeps. For armhf it looks the libraries
# up among the installed multiarch armhf packages (libmosquitto1:armhf,
# libstdc++6:armhf, ...: scripts/setup.sh arm). Where that cannot work (no
# dpkg-dev, no armhf packages installed) MESHPROBE_DEB_SHLIBDEPS=OFF puts the
# explicit list below in the packages instead.
option(MESHPROBE_DEB_SHLIBDEPS "Compute package dependencies with dpkg-shlibdeps" ON)
if(MESHPROBE_DEB_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # What dpkg-shlibdeps gives on Debian 12; the tools do not use libmosquitto.
  set(_mp_depends "libc6 (>= 2.34), libgcc-s1 (>= 3.5), libstdc++6 (>= 12)")
  set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "${_mp_depends}, libmosquitto1 (>= 1.6)")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_mp_depends}")
endif()

set(CPACK_COMPONENT_AGENT_DISPLAY_NAME "meshprobe")
# Package descriptions: the first line is the summary (no package-wide
# summary is set, so CPack does not put one in front of each component's).
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "start-up agent of the hub's Zigbee adapter
Runs once at boot (meshprobe.service) after the local MQTT broker: announces
the adapter on the bus, acquires the EFR32 network co-processor on its serial
line and re-flashes its firmware from /var/lib/brannoc/meshprobe/firmware/
when needed. The firmware image (gecko_ncp.gbl) and its version file
(fw_version) are supplied by the integrator.")
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME meshprobe)
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "mosquitto")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${MESHPROBE_PACKAGING_DIR}/deb/postinst
    ${MESHPROBE_PACKAGING_DIR}/deb/prerm
    ${MESHPROBE_PACKAGING_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_TOOLS_DISPLAY_NAME "meshprobe tools")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "developer tools of the meshprobe Zigbee adapter agent
meshprobe-emu plays the adapter's EFR32 co-processor on a pseudo-terminal;
meshprobe-scan interviews the Zigbee network behind a real adapter and prints
it as JSON. Not needed on a hub.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME meshprobe-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)

include(CPack)
