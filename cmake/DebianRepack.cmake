# SPDX-License-Identifier: MIT
# CPack post-build step: rebuilds each package CPack made as a distribution
# ships it. It takes out of libtarvo's package the postinst and postrm that
# CPack writes to run ldconfig (the trigger does that), merges a package
# named twice in Depends into one entry (the floor added to libcurl4 and the
# one dpkg-shlibdeps computed: the higher stays), adds Multi-Arch where it
# holds, links a debug-symbol package's documents, writes md5sums, and gives
# every entry and the archive the one time stamp of source-date-epoch.sh, so
# that two builds of one commit give the same bytes.
find_program(TARVO_DPKG_DEB dpkg-deb REQUIRED)
find_program(TARVO_DPKG dpkg REQUIRED)

execute_process(
  COMMAND ${CPACK_TARVO_SOURCE_DIR}/scripts/source-date-epoch.sh
          ${CPACK_TARVO_SOURCE_DIR}
  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

# The Depends value with each package that is named more than once with
# (>= VERSION) reduced to its highest floor, in the place of its first entry.
function(tarvo_merge_depends value out)
  string(REPLACE ", " ";" entries "${value}")
  set(names)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^([^ ]+) \\(>= ([^)]+)\\)$")
      set(name ${CMAKE_MATCH_1})
      set(floor ${CMAKE_MATCH_2})
      if(DEFINED floor_${name})
        execute_process(COMMAND ${TARVO_DPKG} --compare-versions ${floor} gt
                                ${floor_${name}} RESULT_VARIABLE lower)
        if(lower EQUAL 0)
          set(floor_${name} ${floor})
        endif()
        continue()
      endif()
      set(floor_${name} ${floor})
      list(APPEND names "=${name}")
    else()
      list(APPEND names "${entry}")
    endif()
  endforeach()
  set(merged)
  foreach(name IN LISTS names)
    if(name MATCHES "^=(.*)$")
      set(name ${CMAKE_MATCH_1})
      list(APPEND merged "${name} (>= ${floor_${name}})")
    else()
      list(APPEND merged "${name}")
    endif()
  endforeach()
  list(JOIN merged ", " merged)
  set(${out} "${merged}" PARENT_SCOPE)
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${TARVO_DPKG_DEB} --raw-extract "${deb}" "${tree}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX MATCH "(^|\n)Package: ([^\n]*)" _ "${control}")
  set(package "${CMAKE_MATCH_2}")
  if(control MATCHES "(^|\n)Depends: ([^\n]*)")
    set(depends "${CMAKE_MATCH_2}")
    tarvo_merge_depends("${depends}" merged)
    string(REPLACE "Depends: ${depends}\n" "Depends: ${merged}\n" control
                   "${control}")
  endif()
  if(package IN_LIST CPACK_TARVO_MULTI_ARCH_SAME)
    string(REGEX REPLACE "\n+$" "\n" control "${control}")
    string(APPEND control "Multi-Arch: same\n")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  # A debug-symbol package's documents are its package's, through a link, as
  # Debian's -dbgsym packages hold them.
  if(package MATCHES "^(.+)-dbgsym$")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK ${CMAKE_MATCH_1} "${tree}/usr/share/doc/${package}"
         SYMBOLIC)
  endif()
  # md5sums anew, with the paths relative to the root as dpkg wants them:
  # CMake 3.25 writes its staging directory's absolute path into the
  # debug-symbol packages' md5sums.
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(md5sums)
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${file}")
      file(MD5 "${tree}/${file}" sum)
      string(APPEND md5sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")
  if(package STREQUAL "libtarvo")
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  endif()
  # Every entry, the tree's own ./ included: dpkg-deb only clamps times
  # later than SOURCE_DATE_EPOCH down to it, and CPack stages at the time it
  # runs, which an epoch still to come would leave in the package.
  execute_process(COMMAND find "${tree}" -exec touch -h -d @${epoch} {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch} ${TARVO_DPKG_DEB}
            --root-owner-group --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
