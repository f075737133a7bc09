# OpenCV core, imgproc, highgui and imgcodecs. Uses OpenCV's own package file where one is
# installed (the Windows build of it, or Debian's libopencv-dev); otherwise finds the four
# modules of Debian's per-module -dev packages directly. Sets OpenCV_INCLUDE_DIRS and OpenCV_LIBS.
find_package(OpenCV 4 QUIET CONFIG COMPONENTS core imgproc highgui imgcodecs)
if(NOT OpenCV_FOUND)
  find_path(QUILLET_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  set(OpenCV_INCLUDE_DIRS ${QUILLET_OPENCV_INCLUDE})
  set(OpenCV_LIBS "")
  foreach(module core imgproc highgui imgcodecs)
    find_library(QUILLET_OPENCV_${module} opencv_${module} REQUIRED)
    add_library(opencv_${module} UNKNOWN IMPORTED)
    set_target_properties(opencv_${module} PROPERTIES
      IMPORTED_LOCATION ${QUILLET_OPENCV_${module}}
      INTERFACE_INCLUDE_DIRECTORIES ${QUILLET_OPENCV_INCLUDE})
    list(APPEND OpenCV_LIBS opencv_${module})
  endforeach()
  message(STATUS "OpenCV: ${QUILLET_OPENCV_INCLUDE} (core imgproc highgui imgcodecs)")
endif()
