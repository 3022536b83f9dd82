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
# The adaptor's objects once, for the DLL and for the Windows tests' copy of it with the timing seam.
add_library(ts_adaptor_objects OBJECT ${adaptor_srcs})
target_include_directories(ts_adaptor_objects PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ts_adaptor_objects PRIVATE ts_device)
# A DLL of the adaptor's objects with a .def export table: libstdc++, libgcc and winpthread linked in.
# No link time in the PE header and no build folder in the code: the same sources give the same DLL.
# Ts_PTP_IP.dll, without mingw's "lib" prefix and without an import library: hosts load it at run time.
function(ts_adaptor_dll target def)
  add_library(${target} SHARED $<TARGET_OBJECTS:ts_adaptor_objects> ${def} ${ARGN})
  target_link_libraries(${target} PRIVATE ts_device)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols
    -Wl,--no-undefined -Wl,--no-insert-timestamp)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "" OUTPUT_NAME Ts_PTP_IP)
endfunction()
ts_adaptor_dll(Ts_PTP_IP ${CMAKE_SOURCE_DIR}/src/adaptor/win/Ts_PTP_IP.def ${adaptor_rc})

# tsptp.exe, the command-line host, beside its own copy of the substitute host's loader.
add_subdirectory(host)
add_subdirectory(tools)

add_subdirectory(tests/win)
