# What `cmake --install` puts where. The adaptor is a real file with the name the host loads, in
# lib/<triplet>/ts-ptp-ip/; host writers get the headers, a CMake package and a pkg-config file that
# both give the adaptor's path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The files that name the architecture's folder live in it, whatever the prefix (Debian's multiarch
# layout; pkg-config and find_package search lib/<triplet>/ under /usr and /usr/local alike).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(TS_INSTALL_ARCHLIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(TS_INSTALL_ARCHLIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(TS_INSTALL_ADAPTORDIR ${TS_INSTALL_ARCHLIBDIR}/ts-ptp-ip)
set(TS_INSTALL_CMAKEDIR ${TS_INSTALL_ARCHLIBDIR}/cmake/Ts_PTP_IP)
# Where an installed tsptp finds the adaptor, relative to its own folder.
file(RELATIVE_PATH TS_ADAPTOR_FROM_BINDIR /${CMAKE_INSTALL_BINDIR} /${TS_INSTALL_ADAPTORDIR}/libTs_PTP_IP.so)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ts_ptp_ip DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(TARGETS Ts_PTP_IP LIBRARY DESTINATION ${TS_INSTALL_ADAPTORDIR} COMPONENT adaptor)

set(TS_ADAPTOR_FILE_NAME libTs_PTP_IP.so)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/templates/Ts_PTP_IPConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/Ts_PTP_IPConfig.cmake INSTALL_DESTINATION ${TS_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR TS_INSTALL_ADAPTORDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/Ts_PTP_IPConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/Ts_PTP_IPConfig.cmake
  ${CMAKE_BINARY_DIR}/install/Ts_PTP_IPConfigVersion.cmake DESTINATION ${TS_INSTALL_CMAKEDIR} COMPONENT dev)

# pkg-config: the prefix is found from the file's own place, so the tree can be moved.
file(RELATIVE_PATH TS_PC_TO_PREFIX /${TS_INSTALL_ARCHLIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TS_PC_TO_PREFIX "${TS_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/templates/ts-ptp-ip.pc.in ${CMAKE_BINARY_DIR}/install/ts-ptp-ip.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/ts-ptp-ip.pc DESTINATION ${TS_INSTALL_ARCHLIBDIR}/pkgconfig
  COMPONENT dev)
