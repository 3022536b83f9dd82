# The Windows x64 DLL (cross-built with cmake/mingw-w64-x86_64.cmake). Its export table is the .def
# file alone; libstdc++, libgcc and winpthread are linked in, so it imports system DLLs only.
file(GLOB adaptor_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/adaptor/*.cpp ${CMAKE_SOURCE_DIR}/src/adaptor/win/*.cpp)
enable_language(RC)
# The version resource a Windows file carries (Explorer's Details tab, installers, support requests).
function(ts_version_resource out name file type description)
  set(TS_RC_NAME ${name})
  set(TS_RC_FILE ${file})
  set(TS_RC_TYPE ${type})
  set(TS_RC_DESCRIPTION ${description})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/templates/version.rc.in ${CMAKE_BINARY_DIR}/rc/${name}.rc @ONLY)
  set(${out} ${CMAKE_BINARY_DIR}/rc/${name}.rc PARENT_SCOPE)
endfunction()
ts_version_resource(adaptor_rc Ts_PTP_IP Ts_PTP_IP.dll VFT_DLL "Camera connection adaptor over PTP/IP")
add_library(Ts_PTP_IP SHARED ${adaptor_srcs} ${CMAKE_SOURCE_DIR}/src/adaptor/win/Ts_PTP_IP.def ${adaptor_rc})
target_include_directories(Ts_PTP_IP PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(Ts_PTP_IP PRIVATE ts_device)
# No link time in the PE header and no build folder in the code: the same sources give the same DLL.
target_link_options(Ts_PTP_IP PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols
  -Wl,--no-undefined -Wl,--no-insert-timestamp)
# Ts_PTP_IP.dll, without mingw's "lib" prefix and without an import library: hosts load it at run time.
set_target_properties(Ts_PTP_IP PROPERTIES PREFIX "" IMPORT_PREFIX "" OUTPUT_NAME Ts_PTP_IP)

# tsptp.exe, the command-line host, beside its own copy of the substitute host's loader.
add_subdirectory(host)
add_subdirectory(tools)

add_subdirectory(tests/win)
