# `cmake --install`: the daemon, the stand-in library and its header, and what
# runs the daemon as a service (a systemd service and socket unit, and the
# sysusers.d entry that creates its user and group).
include(GNUInstallDirs)

set(TARVEX_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Where the systemd units go, relative to the prefix")
set(TARVEX_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
  "Where the sysusers.d entry goes, relative to the prefix")

set(TARVEX_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(TARVEX_DOC_PATH ${CMAKE_INSTALL_FULL_DOCDIR}/daemon.md)
# A daemon built without libsystemd never says it is ready: systemd would
# time its start out and restart it for ever under Type=notify.
if(TARVEX_HAVE_SYSTEMD)
  set(TARVEX_UNIT_TYPE notify)
else()
  set(TARVEX_UNIT_TYPE simple)
endif()
configure_file(driver/systemd/tarvexd.service.in ${CMAKE_BINARY_DIR}/systemd/tarvexd.service @ONLY)
configure_file(driver/systemd/tarvexd.socket.in ${CMAKE_BINARY_DIR}/systemd/tarvexd.socket @ONLY)

install(TARGETS tarvexd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS DUVA_IPC_NS_API LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ipc/DUVA_IPC_NS_API.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_BINARY_DIR}/systemd/tarvexd.service ${CMAKE_BINARY_DIR}/systemd/tarvexd.socket
  DESTINATION ${TARVEX_SYSTEMD_UNITDIR})
install(FILES driver/systemd/tarvexd.sysusers.conf DESTINATION ${TARVEX_SYSUSERSDIR}
  RENAME tarvexd.conf)
install(FILES docs/daemon.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
