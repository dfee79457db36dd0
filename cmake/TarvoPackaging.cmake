# Debian packages made by CPack from the install components:
#   libtarvo-push1      runtime      the shared library
#   libtarvo-push-dev   development  headers, link name, CMake and pkg-config
#                                    packages, libtarvo-push(3), the examples
#   tarvo-push-tools    tools        tarvo-push, tarvo-push-emulator, their man
#                                    pages and guides, the systemd unit
#   python3-tarvo-push  python       the tarvo_push Python package
# `cpack -G DEB` in the build tree writes them; binaries are stripped and the
# dependencies on other packages come from dpkg-shlibdeps.

# Each package carries its copyright file (naming the license) and a Debian
# changelog, where Debian tools look for them.
# tarvo_package_docs(<component> <package> [files...]): also the given guides
# (README.md, docs/*.md, ...) and, with the guides, the project's changelog as
# changelog.gz, the name Debian tools look for.
function(tarvo_package_docs component package)
  set(doc ${PROJECT_BINARY_DIR}/package-doc/${package})
  set(TARVO_DEB_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${doc}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.Debian.in ${doc}/changelog.Debian @ONLY)
  set(compressed ${doc}/changelog.Debian)
  if(ARGN)
    configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${doc}/changelog COPYONLY)
    list(APPEND compressed ${doc}/changelog)
  endif()
  foreach(file ${compressed})
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip failed on ${file}")
    endif()
    list(APPEND files ${file}.gz)
  endforeach()
  install(FILES ${doc}/copyright ${files} ${ARGN}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

set(TARVO_DEB_RUNTIME libtarvo-push${PROJECT_VERSION_MAJOR})
string(TIMESTAMP TARVO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TARVO_DEB_YEAR "%Y" UTC)
set(TARVO_DEB_PYTHON python3-tarvo-push)
tarvo_package_docs(runtime ${TARVO_DEB_RUNTIME})
tarvo_package_docs(development libtarvo-push-dev ${PROJECT_SOURCE_DIR}/README.md)
# The examples, with the CMakeLists.txt that builds them against the installed
# package.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtarvo-push-dev/examples COMPONENT development
  PATTERN python EXCLUDE)
if(TARVO_BUILD_TOOLS)
  tarvo_package_docs(tools tarvo-push-tools ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/CLI.md
    ${PROJECT_SOURCE_DIR}/docs/EMULATOR.md ${PROJECT_SOURCE_DIR}/docs/console.png)
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvo-push-tools
    RENAME README.systemd.md COMPONENT tools)
  # The unit is installed, never enabled: `systemctl enable --now
  # tarvo-push-emulator` starts it.
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/tarvo-push-emulator.service DESTINATION lib/systemd/system
    COMPONENT tools)
  set(CPACK_COMPONENTS_ALL runtime development tools python)
  if(NOT TARVO_BUILD_MAN)
    # A package of tools without their man pages is refused, not made.
    file(WRITE ${PROJECT_BINARY_DIR}/package-doc/cpack-refuse.cmake
      "message(FATAL_ERROR \"this build is configured with TARVO_BUILD_MAN=OFF: its packages would have no man "
      "pages. Install scdoc (scripts/deps.sh) and configure with -DTARVO_BUILD_MAN=ON.\")\n")
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package-doc/cpack-refuse.cmake)
  endif()
else()
  set(CPACK_COMPONENTS_ALL runtime development python)
endif()
tarvo_package_docs(python ${TARVO_DEB_PYTHON} ${PROJECT_SOURCE_DIR}/python/README.md)
install(FILES ${PROJECT_SOURCE_DIR}/examples/python/receive.py
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARVO_DEB_PYTHON}/examples COMPONENT python)

# The API reference belongs in the development package: a build without it
# (TARVO_BUILD_DOCS=OFF) is refused, not packaged.
if(NOT TARVO_BUILD_DOCS)
  file(WRITE ${PROJECT_BINARY_DIR}/package-doc/cpack-refuse-docs.cmake
    "message(FATAL_ERROR \"this build is configured with TARVO_BUILD_DOCS=OFF: its development package would "
    "have no API reference. Install doxygen (scripts/deps.sh) and configure with -DTARVO_BUILD_DOCS=ON.\")\n")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package-doc/cpack-refuse-docs.cmake)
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
# Pure Python: one package for every architecture, over the exact library
# version beside it (a component dependency).
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${TARVO_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)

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

This package holds the headers, the CMake package (find_package(TarvoPush)),
the pkg-config file (tarvo_push) and the API reference in HTML.")
if(TARVO_BUILD_TOOLS)
  cpack_add_component(tools DISPLAY_NAME "Tools" DEPENDS runtime
    DESCRIPTION "command-line host and local push service for tarvo-push
tarvo-push drives the push client library from a shell: register, listen,
send, and a demo of the whole road. tarvo-push-emulator runs a local push
service on 127.0.0.1 (registration, resolver, push server and a sender API)
for developing and testing push hosts, also as a systemd service
(tarvo-push-emulator.service, not enabled on installation).")
endif()
cpack_add_component(python DISPLAY_NAME "Python package" DEPENDS runtime
  DESCRIPTION "push-notification client library - Python 3 package
${tarvo_about}

This package holds the Python package tarvo_push (ctypes over the C
interface, fully typed): the client with its callbacks as methods and a
queue of events, an Emulator helper that runs tarvo-push-emulator, and
pytest fixtures that load by themselves.")

# The Python package goes where the prefix's Python finds it: asked at
# install time (the prefix may be given then), of <prefix>/bin/python3 when
# there is one, else of TARVO_PYTHON_EXECUTABLE (Debian's by default), so
# /usr gets lib/python3/dist-packages, /usr/local its dist-packages and
# ~/.local the user site. TARVO_PYTHON_DIR (relative to the prefix)
# overrides it.
if(EXISTS /usr/bin/python3)
  set(tarvo_default_python /usr/bin/python3)
else()
  find_program(tarvo_default_python NAMES python3)
endif()
set(TARVO_PYTHON_EXECUTABLE ${tarvo_default_python} CACHE FILEPATH
  "The Python that decides where the tarvo_push package is installed")
# Dropped, so that a cache of an older configuration never pins one folder
# for every prefix.
unset(TARVO_PYTHON_INSTALL_DIR CACHE)
set(TARVO_PYTHON_DIR "" CACHE STRING
  "Where the tarvo_push Python package is installed, relative to the prefix (empty: ask Python)")
file(GLOB tarvo_python_sources ${PROJECT_SOURCE_DIR}/python/tarvo_push/*.py)
list(APPEND tarvo_python_sources ${PROJECT_SOURCE_DIR}/python/tarvo_push/py.typed)
install(CODE "
  set(tarvo_python_dir \"${TARVO_PYTHON_DIR}\")
  if(NOT tarvo_python_dir)
    set(python \"${TARVO_PYTHON_EXECUTABLE}\")
    if(EXISTS \"\${CMAKE_INSTALL_PREFIX}/bin/python3\")
      set(python \"\${CMAKE_INSTALL_PREFIX}/bin/python3\")
    endif()
    execute_process(COMMAND \"\${python}\" \"${PROJECT_SOURCE_DIR}/python/install_dir.py\" \"\${CMAKE_INSTALL_PREFIX}\"
      OUTPUT_VARIABLE tarvo_python_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT tarvo_python_dir)
      message(FATAL_ERROR \"\${python} could not tell where packages go under \${CMAKE_INSTALL_PREFIX}: \"
        \"set TARVO_PYTHON_DIR\")
    endif()
  endif()
  file(INSTALL ${tarvo_python_sources} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${tarvo_python_dir}/tarvo_push\")
  # Outside /usr the dynamic loader does not search the prefix's library
  # folder: the package is told where the library of its prefix is.
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(location \"${PROJECT_BINARY_DIR}/package-doc/python-location/_location.py\")
    file(WRITE \"\${location}\" \"# Written by cmake --install: the library installed with this package.\\n\"
      \"LIBRARY = \\\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libtarvo_push.so.${PROJECT_VERSION_MAJOR}\\\"\\n\")
    file(INSTALL \"\${location}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${tarvo_python_dir}/tarvo_push\")
  endif()
" COMPONENT python)
