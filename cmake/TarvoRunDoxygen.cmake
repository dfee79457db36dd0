# Runs Doxygen with the project's Doxyfile into OUTPUT (a fresh folder, so no
# page of a removed declaration stays behind) and reports its warnings.
#   cmake -DDOXYGEN=... -DDOXYFILE=... -DOUTPUT=DIR -DSTRICT=ON|OFF -P TarvoRunDoxygen.cmake
# STRICT=ON fails on any warning; OFF prints them and succeeds (the pages are
# complete either way: Doxygen fails only after writing them).
foreach(var DOXYGEN DOXYFILE OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "TarvoRunDoxygen.cmake: ${var} is not given")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUTPUT}/html)
file(MAKE_DIRECTORY ${OUTPUT})
# Later assignments win: the output folder and the log of this run.
file(READ ${DOXYFILE} config)
string(APPEND config "\nOUTPUT_DIRECTORY = \"${OUTPUT}\"\nWARN_LOGFILE = \"${OUTPUT}/warnings.log\"\n")
file(WRITE ${OUTPUT}/Doxyfile.run "${config}")
file(REMOVE ${OUTPUT}/warnings.log)
execute_process(COMMAND ${DOXYGEN} ${OUTPUT}/Doxyfile.run RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(warnings "")
if(EXISTS ${OUTPUT}/warnings.log)
  file(READ ${OUTPUT}/warnings.log warnings)
endif()
string(STRIP "${warnings}\n${err}" report)
if(NOT EXISTS ${OUTPUT}/html/index.html)
  message(FATAL_ERROR "doxygen wrote no API reference (status ${status}):\n${report}")
endif()
if(status OR report)
  if(STRICT)
    message(FATAL_ERROR "the API reference has warnings (status ${status}); document what they name:\n${report}")
  endif()
  message(WARNING "the API reference has warnings (the CTest test Docs.ApiReferenceHasNoWarnings fails "
    "on them):\n${report}")
endif()
