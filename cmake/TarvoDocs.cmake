# The API reference: Doxygen over the public headers (docs/Doxyfile.in),
# written into <build>/docs/api/html with every build and installed with the
# development files (/usr/share/doc/libtarvo-push-dev/html in the Debian
# package). The build writes the pages even when Doxygen warns (and prints the
# warnings); the `doc` target and the CTest test Docs.ApiReferenceHasNoWarnings
# fail on any warning. A build without Doxygen makes no reference, and the
# packaging then refuses to make packages without it.
# The Windows build (a cross build here) leaves it to the Linux build: the
# headers and their pages are the same.
find_program(DOXYGEN_EXECUTABLE doxygen)
if(DOXYGEN_EXECUTABLE AND TARVO_TOP_LEVEL AND NOT WIN32)
  set(tarvo_docs_default ON)
else()
  set(tarvo_docs_default OFF)
endif()
option(TARVO_BUILD_DOCS "Make the API reference with Doxygen and install it with the development files"
  ${tarvo_docs_default})
if(TARVO_BUILD_DOCS AND NOT DOXYGEN_EXECUTABLE)
  message(FATAL_ERROR "doxygen makes the API reference and is not found: install it (scripts/deps.sh, "
    "Debian package doxygen), or configure with -DTARVO_BUILD_DOCS=OFF (then no Debian packages can be made)")
endif()

set(TARVO_DOC_OUTPUT ${PROJECT_BINARY_DIR}/docs/api)
set(TARVO_DOXYFILE ${PROJECT_BINARY_DIR}/docs/Doxyfile)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${TARVO_DOXYFILE} @ONLY)
file(GLOB TARVO_DOC_INPUTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/tarvo/*.h)
list(APPEND TARVO_DOC_INPUTS ${TARVO_GENERATED_INCLUDE_DIR}/tarvo/version.h)
set(TARVO_RUN_DOXYGEN ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN_EXECUTABLE} -DDOXYFILE=${TARVO_DOXYFILE}
  -P ${PROJECT_SOURCE_DIR}/cmake/TarvoRunDoxygen.cmake)

if(DOXYGEN_EXECUTABLE)
  # The strict run, on demand: `cmake --build build --target doc`.
  add_custom_target(doc
    COMMAND ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN_EXECUTABLE} -DDOXYFILE=${TARVO_DOXYFILE} -DSTRICT=ON
      -DOUTPUT=${TARVO_DOC_OUTPUT} -P ${PROJECT_SOURCE_DIR}/cmake/TarvoRunDoxygen.cmake
    DEPENDS ${TARVO_DOC_INPUTS} ${TARVO_DOXYFILE}
    COMMENT "Writing the API reference into ${TARVO_DOC_OUTPUT}/html (any warning fails)"
    VERBATIM)
endif()

if(TARVO_BUILD_DOCS)
  add_custom_command(OUTPUT ${TARVO_DOC_OUTPUT}/html/index.html
    COMMAND ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN_EXECUTABLE} -DDOXYFILE=${TARVO_DOXYFILE} -DSTRICT=OFF
      -DOUTPUT=${TARVO_DOC_OUTPUT} -P ${PROJECT_SOURCE_DIR}/cmake/TarvoRunDoxygen.cmake
    DEPENDS ${TARVO_DOC_INPUTS} ${TARVO_DOXYFILE} ${PROJECT_SOURCE_DIR}/cmake/TarvoRunDoxygen.cmake
    COMMENT "Writing the API reference"
    VERBATIM)
  add_custom_target(tarvo_api_doc ALL DEPENDS ${TARVO_DOC_OUTPUT}/html/index.html)
  install(DIRECTORY ${TARVO_DOC_OUTPUT}/html/
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtarvo-push-dev/html COMPONENT development)
endif()
