# Cross-building for 64-bit Windows with Debian's mingw-w64, posix thread flavour (its
# libstdc++ has std::thread and std::mutex; the win32 flavour has neither).
#
# The runtime libraries (libgcc, libstdc++, winpthread) are linked in statically, so that
# quillet.dll and the test programs import only Windows' own DLLs and run from any folder.
# Tests run under wine: CMake puts CMAKE_CROSSCOMPILING_EMULATOR in front of every
# add_test(COMMAND <target>); it is wine behind cmake/wine-run.sh, which runs a program once
# more when wine ended it before its main.
#
# Libraries built for Windows (OpenCV, GoogleTest, Google Benchmark; see
# scripts/build-opencv-windows.sh) live in QUILLET_WINDOWS_DEPS, by default /opt/quillet/mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLET_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLET_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLET_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLET_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUILLET_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLET_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT QUILLET_WINDOWS_DEPS)
  if(DEFINED ENV{QUILLET_WINDOWS_DEPS})
    set(QUILLET_WINDOWS_DEPS $ENV{QUILLET_WINDOWS_DEPS})
  else()
    set(QUILLET_WINDOWS_DEPS /opt/quillet/mingw-w64)
  endif()
endif()
# try_compile projects read this file again; hand them the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLET_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLET_MINGW_TRIPLE} ${QUILLET_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${QUILLET_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: no libgcc_s_seh-1.dll, libstdc++-6.dll or libwinpthread-1.dll beside the DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(QUILLET_WINE NAMES wine wine64)
if(QUILLET_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${QUILLET_WINE})
endif()

# gtest_discover_tests lists a test program's cases by running it, under wine: at ctest time,
# when the test preset's wine settings apply and a wineserver runs, not at every build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# zlib from libz-mingw-w64-dev in its static form: no zlib1.dll to ship beside the programs.
set(ZLIB_USE_STATIC_LIBS ON)
