# JSON: nlohmann's header-only library, Debian's nlohmann-json3-dev.
#
# The Windows cross build uses the same headers: they are copied on their own into the build
# tree, so that finding them adds no other host header to the mingw compiler's include path.
if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT nlohmann_json_DIR)
  set(quillet_json_stage ${CMAKE_BINARY_DIR}/host-json)
  if(NOT EXISTS /usr/include/nlohmann/json.hpp OR NOT EXISTS /usr/share/cmake/nlohmann_json)
    message(FATAL_ERROR "the Windows build takes Debian's JSON headers: apt-get install nlohmann-json3-dev")
  endif()
  file(COPY /usr/include/nlohmann DESTINATION ${quillet_json_stage}/include)
  file(COPY /usr/share/cmake/nlohmann_json DESTINATION ${quillet_json_stage}/share/cmake)
  set(nlohmann_json_DIR ${quillet_json_stage}/share/cmake/nlohmann_json CACHE PATH
      "nlohmann_json's CMake package (a copy of the host's, for the cross build)")
endif()
find_package(nlohmann_json 3 REQUIRED)
