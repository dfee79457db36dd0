# Makes one man page: scdoc reads SOURCE and writes PAGE, gzip -9n compresses
# it (no name or time stamp inside, so the page is the same on every build).
#   cmake -DSCDOC=... -DGZIP=... -DSOURCE=page.1.scd -DPAGE=out/page.1 -P make_man_page.cmake
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${PAGE} RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${PAGE})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}")
endif()
execute_process(COMMAND ${GZIP} -9nf ${PAGE} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${PAGE}")
endif()
