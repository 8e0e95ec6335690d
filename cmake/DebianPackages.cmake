# SPDX-License-Identifier: MIT
# Debian packages of the install, made by CPack's DEB generator
# (cpack --preset package, or ./run package):
#   libtarvo       libTarvo.so
#   libtarvo-dev   the headers, the CMake package and tarvo.pc; depends on
#                  libtarvo of the same version and on nothing of libcurl's
#   tarvo-post     the command-line client and its manual page
# and, from this RelWithDebInfo build, libtarvo-dbgsym and tarvo-post-dbgsym:
# the binaries' debug information under /usr/lib/debug/.build-id, as
# Debian's own -dbgsym packages (.ddeb) hold it.
# dpkg-shlibdeps computes what each depends on from what its binaries link
# (libcurl4, libssl3 and the C and C++ runtimes, with the versions this
# build needs). Each of the three holds /usr/share/doc/<package>/copyright,
# changelog.gz (CHANGELOG.md), changelog.Debian.gz and its lintian
# overrides (a debug package links its package's documents); libtarvo
# and libtarvo-dev are Multi-Arch: same; libtarvo has a symbols file
# (what hosts' dpkg-shlibdeps reads, for "libtarvo (>= 1.0.0)") and the
# ldconfig trigger.
# Configure with CMAKE_INSTALL_PREFIX=/usr, as the package preset does, so
# that the library goes to Debian's multiarch directory, and with the flags
# of dpkg-buildflags, as scripts/release-build.sh does for package-build.sh.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: the packages are not native, so their changelog is
# changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(TARVO_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
# CPack's own default: any other summary would be put before each package's
# description, which starts with a synopsis line of its own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
if(NOT DEFINED CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "Tarvo Authors <tarvo@example.org>")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# CPack strips the binaries itself when it splits off the debug packages.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARVO_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# tarvo-post needs libTarvo.so, which is in another package: dpkg-shlibdeps
# finds it in this build, and the component dependency names its package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

# dpkg-shlibdeps sees symbols only, and by libcurl's symbols any libcurl since
# 7.16.2 would do. Tarvo is tested from TARVO_CURL_MINIMUM_VERSION on (what
# libcurl does differs across versions: texts, limits, the trust store), so
# that floor is added for the package that holds the libcurl this build links.
get_target_property(tarvo_curl_library CURL::libcurl LOCATION)
get_filename_component(tarvo_curl_library "${tarvo_curl_library}" REALPATH)
execute_process(
  COMMAND dpkg-query --search "${tarvo_curl_library}"
  OUTPUT_VARIABLE tarvo_curl_package
  RESULT_VARIABLE tarvo_curl_search
  ERROR_QUIET)
if(tarvo_curl_search EQUAL 0 AND tarvo_curl_package MATCHES "^([^:,]+)[:,]")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
      "${CMAKE_MATCH_1} (>= ${TARVO_CURL_MINIMUM_VERSION})")
else()
  message(WARNING "No Debian package holds ${tarvo_curl_library}: libtarvo "
                  "will not name its minimum libcurl version")
endif()

# The dynamic linker's cache is rebuilt by the ldconfig trigger, which
# leaves no maintainer script behind on remove; CPack writes postinst and
# postrm scripts that run ldconfig for any library under /usr/lib, so
# DebianRepack.cmake takes them out of the made package again; it also
# writes what CPack has no variable for (Multi-Arch), merges the Depends
# entries and sets the time stamps. CPack names a control file by its file
# name, hence the copies.
configure_file(cmake/debian/libtarvo.triggers
               ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY)
configure_file(cmake/debian/libtarvo.symbols ${PROJECT_BINARY_DIR}/debian/symbols
               COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/debian/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianRepack.cmake)
set(CPACK_TARVO_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# Every file they hold lies in the multiarch directory or is the same on
# every architecture (headers, documents), so two architectures' copies can
# be installed side by side.
set(CPACK_TARVO_MULTI_ARCH_SAME libtarvo libtarvo-dev libtarvo-dbgsym)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtarvo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "HTTP(S) POST with client certificates, on libcurl
Tarvo is a small C++17 shared library: one HTTP(S) POST with a body and
header fields, answered by a status code and a body, with an optional
client certificate (mutual TLS) and libcurl's verbose trace.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtarvo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "HTTP(S) POST with client certificates, on libcurl (development files)
The headers of Tarvo, a small C++17 shared library for HTTP(S) POSTs,
with its CMake package (find_package(Tarvo)) and its pkg-config file
(tarvo). Hosts need no libcurl headers.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tarvo-post)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION web)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "one HTTP(S) POST from the command line, on Tarvo
tarvo-post sends one HTTP(S) POST with header fields, a body and an
optional client certificate, and writes the answer's body; its flags
follow curl's.")

if(TARVO_DEBIAN_FILES)
  # The documents every package holds, as Debian's policy asks (the licence
  # in the machine-readable format, the upstream changelog and the Debian
  # one, gzipped without a name or time stamp so that rebuilds give the same
  # bytes), and its lintian overrides.
  configure_file(cmake/debian/changelog.Debian.in
                 ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
  configure_file(CHANGELOG.md ${PROJECT_BINARY_DIR}/debian/changelog COPYONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
           ${PROJECT_BINARY_DIR}/debian/changelog.gz
    COMMAND gzip -9 -n -f -k changelog.Debian changelog
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/debian
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian
            ${PROJECT_BINARY_DIR}/debian/changelog
    VERBATIM)
  add_custom_target(
    tarvo-debian-changelog ALL
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
            ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(
      FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
            ${PROJECT_BINARY_DIR}/debian/changelog.gz
            ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
      COMPONENT ${component})
    # What lintian --pedantic reports and the design keeps, with the reasons.
    install(
      FILES ${PROJECT_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      RENAME ${package}
      COMPONENT ${component})
  endforeach()
endif()

include(CPack)
