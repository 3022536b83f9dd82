# Cross build of the Windows x64 DLL with Debian's mingw-w64 (posix threading flavour, which gives
# std::thread and std::mutex through winpthread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TS_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TS_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TS_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TS_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under Wine (tests/win/wine_run.sh picks the loader and the prefix).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/win/wine_run.sh)
