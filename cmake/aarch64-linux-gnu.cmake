# Cross-building for 64-bit Arm Linux (a Raspberry Pi 3, 4 or 5 on a 64-bit Debian 12) with
# Debian's cross toolchain (crossbuild-essential-arm64), against the arm64 root that
# scripts/make-arm64-root.sh makes from Debian's own arm64 packages: it is the sysroot (headers,
# libraries, pkg-config files, CMake packages) and the root the tests run in.
#
# There is no binfmt here: CMake puts CMAKE_CROSSCOMPILING_EMULATOR, qemu-aarch64 with the root
# as its library prefix (cmake/qemu-run.sh), in front of every add_test(COMMAND <target>) and of
# gtest's listing of a test program's cases; tests/support starts the programs a test starts
# through it too. qemu's "max" processor has SVE and SVE2, so Highway's widest arm64
# targets run; QUILLET_ARM64_CPU picks another (say cortex-a72, a Pi 4's, for NEON alone).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUILLET_ARM64_TRIPLE aarch64-linux-gnu)
if(NOT QUILLET_ARM64_ROOT)
  if(DEFINED ENV{QUILLET_ARM64_ROOT})
    set(QUILLET_ARM64_ROOT $ENV{QUILLET_ARM64_ROOT})
  else()
    set(QUILLET_ARM64_ROOT /opt/quillet/arm64-root)
  endif()
endif()
if(NOT QUILLET_ARM64_CPU)
  set(QUILLET_ARM64_CPU max)
endif()
# try_compile projects read this file again; hand them the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLET_ARM64_ROOT QUILLET_ARM64_CPU)
if(NOT EXISTS ${QUILLET_ARM64_ROOT}/.quillet-root)
  message(FATAL_ERROR "no arm64 root in ${QUILLET_ARM64_ROOT}: run scripts/make-arm64-root.sh")
endif()

set(CMAKE_C_COMPILER ${QUILLET_ARM64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLET_ARM64_TRIPLE}-g++)
set(CMAKE_SYSROOT ${QUILLET_ARM64_ROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${QUILLET_ARM64_TRIPLE})

# The target's own library folders as an installed program sees them. The compiler names them
# inside the root; the install rules ask whether the library's folder is one of the system's to
# write no RUNPATH into it, and on the board it is.
list(APPEND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES /lib/${QUILLET_ARM64_TRIPLE}
     /usr/lib/${QUILLET_ARM64_TRIPLE})

set(CMAKE_FIND_ROOT_PATH ${QUILLET_ARM64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the root's .pc files only (none of this machine's, not even those a
# PKG_CONFIG_PATH of the caller names) and prefixes their paths and variables with the root: the
# GStreamer packages' pluginsdir, say, is the root's plugin folder.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QUILLET_ARM64_ROOT}/usr/lib/${QUILLET_ARM64_TRIPLE}/pkgconfig:${QUILLET_ARM64_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QUILLET_ARM64_ROOT})

find_program(QUILLET_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(QUILLET_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${QUILLET_QEMU_AARCH64}
      ${QUILLET_ARM64_ROOT} ${QUILLET_ARM64_CPU})
endif()
