# Debian packages of the install, made by CPack's DEB generator
# (cpack --preset package, or ./run package):
#   libtarvo       libTarvo.so
#   libtarvo-dev   the headers, the CMake package and tarvo.pc; depends on
#                  libtarvo of the same version and on nothing of libcurl's
#   tarvo-post     the command-line client and its manual page
# dpkg-shlibdeps computes what each depends on from what its binaries link
# (libcurl4 and the C and C++ runtimes, with the versions this build needs).
# Configure with CMAKE_INSTALL_PREFIX=/usr, as the package preset does, so
# that the library goes to Debian's multiarch directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack's own default: any other summary would be put before each package's
# description, which starts with a synopsis line of its own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
if(NOT DEFINED CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "Tarvo maintainers")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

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

# CPack gives it the postinst and postrm that run ldconfig.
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

include(CPack)
