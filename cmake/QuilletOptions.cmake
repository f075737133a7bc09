# Warnings as errors on our own code; third-party headers come in as system headers.
function(quillet_strict target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

# Sanitizers, chosen by the presets through QUILLET_SANITIZE (address;undefined or thread).
set(QUILLET_SANITIZE "" CACHE STRING "Sanitizers to build with: address, undefined, thread")
if(QUILLET_SANITIZE)
  string(REPLACE ";" "," _quillet_san "${QUILLET_SANITIZE}")
  add_compile_options(-fsanitize=${_quillet_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_quillet_san})
endif()

# No fused multiply-adds: a picture or a temperature must come out the same on every processor,
# and GCC would otherwise fuse where the target has FMA (Highway's AVX2 target, every arm64).
if(NOT MSVC)
  add_compile_options(-ffp-contract=off)
endif()
