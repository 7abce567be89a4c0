# Finds libghostty-vt and provides the imported target ghostty::vt.
#
# Order: the cache variable BRINDLEX_GHOSTTY_LIBRARY naming the shared
# library, then pkg-config's libghostty-vt, then the prebuilt library of the
# npm package pinned in package.json for this machine's architecture
# (installed by scripts/bootstrap).
set(BRINDLEX_GHOSTTY_LIBRARY "" CACHE FILEPATH "Path of a system libghostty-vt shared library")

if(NOT BRINDLEX_GHOSTTY_LIBRARY)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(GHOSTTY_PC QUIET libghostty-vt)
    if(GHOSTTY_PC_FOUND)
      find_library(BRINDLEX_GHOSTTY_PC_LIBRARY NAMES ghostty-vt HINTS ${GHOSTTY_PC_LIBRARY_DIRS})
      set(BRINDLEX_GHOSTTY_LIBRARY ${BRINDLEX_GHOSTTY_PC_LIBRARY})
    endif()
  endif()
endif()

# The npm package ships one prebuilt directory per architecture (also musl
# and darwin ones, which this build does not use).
if(NOT BRINDLEX_GHOSTTY_LIBRARY)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" BRINDLEX_PROCESSOR)
  if(BRINDLEX_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(BRINDLEX_GHOSTTY_PREBUILT linux-x64-glibc)
  elseif(BRINDLEX_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(BRINDLEX_GHOSTTY_PREBUILT linux-arm64-glibc)
  else()
    message(FATAL_ERROR "libghostty-vt: the npm package ships no prebuilt library for the processor "
                        "'${CMAKE_SYSTEM_PROCESSOR}' (only x86_64 and aarch64); build it, then make it known "
                        "to pkg-config as libghostty-vt or name it with -DBRINDLEX_GHOSTTY_LIBRARY=PATH")
  endif()
  set(BRINDLEX_GHOSTTY_LIBRARY
      ${PROJECT_SOURCE_DIR}/node_modules/libghostty-vt/prebuilds/${BRINDLEX_GHOSTTY_PREBUILT}/libghostty-vt.so)
endif()

if(NOT EXISTS ${BRINDLEX_GHOSTTY_LIBRARY})
  message(FATAL_ERROR "libghostty-vt not found at ${BRINDLEX_GHOSTTY_LIBRARY}; run scripts/bootstrap")
endif()

add_library(ghostty::vt SHARED IMPORTED GLOBAL)
# The prebuilt library carries the soname libghostty-vt.so.0; with IMPORTED_NO_SONAME
# off CMake links by path and the build tree's RPATH finds it at run time.
set_target_properties(ghostty::vt PROPERTIES IMPORTED_LOCATION ${BRINDLEX_GHOSTTY_LIBRARY})
get_filename_component(BRINDLEX_GHOSTTY_DIR ${BRINDLEX_GHOSTTY_LIBRARY} DIRECTORY)
set(CMAKE_BUILD_RPATH ${BRINDLEX_GHOSTTY_DIR})
set(CMAKE_INSTALL_RPATH ${BRINDLEX_GHOSTTY_DIR})
message(STATUS "libghostty-vt: ${BRINDLEX_GHOSTTY_LIBRARY}")
