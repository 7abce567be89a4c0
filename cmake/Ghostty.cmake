# Finds libghostty-vt and provides the imported target ghostty::vt.
#
# Order: the cache variable BRINDLEX_GHOSTTY_LIBRARY naming the shared
# library, then pkg-config's libghostty-vt, then the prebuilt library of the
# npm package pinned in package.json (installed by scripts/bootstrap).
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

if(NOT BRINDLEX_GHOSTTY_LIBRARY)
  set(BRINDLEX_GHOSTTY_LIBRARY
      ${PROJECT_SOURCE_DIR}/node_modules/libghostty-vt/prebuilds/linux-x64-glibc/libghostty-vt.so)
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
