# Debian packages made by CPack from the install components:
#   libtarvo-push1      runtime      the shared library
#   libtarvo-push-dev   development  headers, link name, CMake and pkg-config packages
#   tarvo-push-tools    tools        tarvo-push, tarvo-push-emulator, their man pages,
#                                    the tarvo_push Python package
# `cpack -G DEB` in the build tree writes them; binaries are stripped and the
# dependencies on other packages come from dpkg-shlibdeps.

# Each package carries its copyright file (naming the license) and a Debian
# changelog, where Debian tools look for them.
function(tarvo_package_docs component package)
  set(doc ${PROJECT_BINARY_DIR}/package-doc/${package})
  set(TARVO_DEB_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${doc}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.Debian.in ${doc}/changelog.Debian @ONLY)
  execute_process(COMMAND gzip -9nf ${doc}/changelog.Debian RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${doc}/changelog.Debian")
  endif()
  install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

set(TARVO_DEB_RUNTIME libtarvo-push${PROJECT_VERSION_MAJOR})
string(TIMESTAMP TARVO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TARVO_DEB_YEAR "%Y" UTC)
tarvo_package_docs(runtime ${TARVO_DEB_RUNTIME})
tarvo_package_docs(development libtarvo-push-dev)
if(TARVO_BUILD_TOOLS)
  tarvo_package_docs(tools tarvo-push-tools)
  set(CPACK_COMPONENTS_ALL runtime development tools)
else()
  set(CPACK_COMPONENTS_ALL runtime development)
endif()

set(CPACK_PACKAGE_NAME tarvo-push)
set(CPACK_PACKAGE_VENDOR "tarvo-push developers")
set(CPACK_PACKAGE_CONTACT "tarvo-push developers <tarvo-push@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools find libtarvo_push.so.1 in the runtime package being built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
# Component dependencies become exact-version package dependencies.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TARVO_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for packages linking the library, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/package-doc/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package-doc/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtarvo-push-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tarvo-push-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# For the Python package it ships (the rest comes from dpkg-shlibdeps).
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS python3)

include(CPack)

# Descriptions: the first line is the synopsis, the rest the extended text
# (an empty line separates paragraphs). No semicolons: CMake reads them as
# list separators.
set(tarvo_about "The tarvo push client: device registration over HTTPS, one long-lived
connection to a push server, application registration, topics and aliases,
and delivered messages reported through a callback object.")
cpack_add_component(runtime DISPLAY_NAME "Library"
  DESCRIPTION "push-notification client library
${tarvo_about}

This package holds the shared library.")
cpack_add_component(development DISPLAY_NAME "Development files" DEPENDS runtime
  DESCRIPTION "push-notification client library - development files
${tarvo_about}

This package holds the headers, the CMake package (find_package(TarvoPush))
and the pkg-config file (tarvo_push).")
if(TARVO_BUILD_TOOLS)
  cpack_add_component(tools DISPLAY_NAME "Tools" DEPENDS runtime
    DESCRIPTION "command-line host and local push service for tarvo-push
tarvo-push drives the push client library from a shell: register, listen,
send, and a demo of the whole road. tarvo-push-emulator runs a local push
service on 127.0.0.1 (registration, resolver, push server and a sender API)
for developing and testing push hosts. The Python package tarvo_push drives
the library and the emulator from Python and pytest.")
endif()

# The Python package (pure Python over the shared library) ships with the
# tools, where Debian's python3 finds it.
if(TARVO_BUILD_TOOLS)
  set(TARVO_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
    "Where the tarvo_push Python package is installed, relative to the prefix")
  file(GLOB tarvo_python_sources ${PROJECT_SOURCE_DIR}/python/tarvo_push/*.py)
  install(FILES ${tarvo_python_sources} DESTINATION ${TARVO_PYTHON_INSTALL_DIR}/tarvo_push COMPONENT tools)
endif()
