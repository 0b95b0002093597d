# Renders one manual page: scdoc from SOURCE into PAGE, then PAGE.gz.
# cmake -DSCDOC=... -DGZIP=... -DSOURCE=<page>.1.scd -DPAGE=<page>.1 -DRELEASE_EPOCH=<seconds> -P render_manual_page.cmake
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${RELEASE_EPOCH})
endif()
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_VARIABLE roff ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SOURCE}: ${error}")
endif()
# scdoc turns hyphenation off before .TH, which turns it on again; option
# names broken at a line end would read as two words.
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" roff "${roff}")
file(WRITE ${PAGE} "${roff}")
execute_process(COMMAND ${GZIP} -9n -c ${PAGE} OUTPUT_FILE ${PAGE}.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${PAGE} failed")
endif()
