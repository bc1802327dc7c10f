# Install rules: everything a hub needs, for any distribution built from this
# project (Yocto, Buildroot, a plain "cmake --install" with DESTDIR), and the
# very files of the Debian packages: debian/*.install take them from this
# install, so the two cannot differ.
#
# Component "agent" (the meshprobe package):
#   bin/meshprobe, its manual page
#   <systemd unit dir>/meshprobe@.service   the agent's instance per device
#   <udev rules dir>/60-meshprobe.rules     wants the instance of ttyUSB0
#   <sysusers dir>/meshprobe.conf           the system user meshprobe
#   <sysconfdir>/default/meshprobe          its settings
#   /var/lib/brannoc/meshprobe/firmware/    the firmware directory (empty;
#                                           the path is built into meshprobe)
# Component "tools" (the meshprobe-tools package; MESHPROBE_TOOLS=ON):
#   bin/meshprobe-emu, bin/meshprobe-scan, bin/meshprobe-image, their
#   manual pages, the emulator's, the scan tool's and the firmware tools'
#   guides and an example scenario in <datadir>/doc/meshprobe-tools/
#
# The directories are cache variables. Their defaults follow the prefix
# (/usr: /usr/lib/systemd/system, /usr/lib/udev/rules.d,
# /usr/lib/sysusers.d, /etc); a distribution passes its own, as
# debian/rules does (/lib/systemd/system, /lib/udev/rules.d on Debian 12).
include(GNUInstallDirs)

set(MESHPROBE_SYSTEMD_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH
  "Where the systemd unit goes")
set(MESHPROBE_UDEV_RULESDIR "${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d" CACHE PATH
  "Where the udev rule goes")
set(MESHPROBE_SYSUSERSDIR "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d" CACHE PATH
  "Where the sysusers.d entry of the system user goes")
set(MESHPROBE_DEFAULTS_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/meshprobe" CACHE FILEPATH
  "The unit's settings file (EnvironmentFile=)")
# Built into meshprobe (the firmware files' path), not a choice.
set(MP_FIRMWARE_DIR /var/lib/brannoc/meshprobe/firmware)

install(TARGETS meshprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/docs/man/meshprobe.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)

set(MESHPROBE_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/meshprobe)
configure_file(${CMAKE_SOURCE_DIR}/dist/meshprobe@.service.in ${CMAKE_BINARY_DIR}/dist/meshprobe@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/meshprobe@.service DESTINATION ${MESHPROBE_SYSTEMD_UNITDIR} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/dist/60-meshprobe.rules DESTINATION ${MESHPROBE_UDEV_RULESDIR} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/dist/meshprobe.sysusers DESTINATION ${MESHPROBE_SYSUSERSDIR}
  RENAME meshprobe.conf COMPONENT agent)
get_filename_component(mp_defaults_dir ${MESHPROBE_DEFAULTS_FILE} DIRECTORY)
get_filename_component(mp_defaults_name ${MESHPROBE_DEFAULTS_FILE} NAME)
install(FILES ${CMAKE_SOURCE_DIR}/dist/meshprobe.default DESTINATION ${mp_defaults_dir}
  RENAME ${mp_defaults_name} COMPONENT agent)
install(DIRECTORY DESTINATION ${MP_FIRMWARE_DIR} COMPONENT agent)

if(MESHPROBE_TOOLS)
  set(mp_tools_doc ${CMAKE_INSTALL_DATADIR}/doc/meshprobe-tools)
  foreach(tool meshprobe-emu meshprobe-scan meshprobe-image)
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/docs/emulator.md ${CMAKE_SOURCE_DIR}/docs/scan.md
    ${CMAKE_SOURCE_DIR}/docs/firmware-tools.md DESTINATION ${mp_tools_doc} COMPONENT tools)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/meshprobe-emu/scenarios/home.json
    DESTINATION ${mp_tools_doc}/examples COMPONENT tools)
endif()
