# SPDX-License-Identifier: MIT
# Included into libcurl's own CMake build by ./run matrix: gives the shared
# library the SONAME libcurl.so.4 that distributions' builds have, where the
# tree's CMake rules (before 8.0) give it none.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL
               _tarvo_matrix_libcurl_soname)
function(_tarvo_matrix_libcurl_soname)
  if(NOT TARGET libcurl)
    return()
  endif()
  get_target_property(aliased libcurl ALIASED_TARGET)
  get_target_property(type libcurl TYPE)
  get_target_property(soversion libcurl SOVERSION)
  if(NOT aliased AND type STREQUAL "SHARED_LIBRARY" AND NOT soversion)
    set_target_properties(libcurl PROPERTIES VERSION 4.7.0 SOVERSION 4)
  endif()
endfunction()
