# FFmpeg's libavformat, libavcodec and libavutil, for recordings, as the target quillet_ffmpeg.
# On Linux: Debian's shared libraries through pkg-config. For Windows: the minimal static build
# that scripts/build-opencv-windows.sh makes in QUILLET_WINDOWS_DEPS, with the Windows system
# libraries it calls (all of them Windows' own DLLs).
add_library(quillet_ffmpeg INTERFACE)
if(WIN32)
  find_path(QUILLET_FFMPEG_INCLUDE libavformat/avformat.h REQUIRED)
  foreach(lib avformat avcodec avutil)
    find_library(QUILLET_FFMPEG_${lib} NAMES lib${lib}.a ${lib} REQUIRED)
    list(APPEND quillet_ffmpeg_libs ${QUILLET_FFMPEG_${lib}})
  endforeach()
  target_include_directories(quillet_ffmpeg SYSTEM INTERFACE ${QUILLET_FFMPEG_INCLUDE})
  # PNG recordings need zlib (mingw's static one)
  find_package(ZLIB REQUIRED)
  target_link_libraries(quillet_ffmpeg INTERFACE ${quillet_ffmpeg_libs} ZLIB::ZLIB bcrypt ole32 user32)
  message(STATUS "FFmpeg: static, ${QUILLET_FFMPEG_INCLUDE}")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QUILLET_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
  target_link_libraries(quillet_ffmpeg INTERFACE PkgConfig::QUILLET_FFMPEG)
endif()
