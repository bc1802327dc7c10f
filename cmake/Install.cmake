# Install rules: the agent and the developer tools in bin, their manual pages
# in man1. The Debian packages (debian/) install with the prefix /usr and add
# the systemd unit, the defaults file and the firmware directory themselves.
include(GNUInstallDirs)

install(TARGETS meshprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(dir ${MP_TOOL_DIRS})
  get_filename_component(tool ${dir} NAME)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

file(GLOB MP_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
install(FILES ${MP_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
