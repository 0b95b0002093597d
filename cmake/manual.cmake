# The manual pages. Each docs/<page>.1.scd is written in scdoc's markup; the
# build fills in the version and the installed manual's path, renders the
# page into <build>/docs/<page>.1 and gzips it (gzip -9n) for installing.
# Pages are dated with the release in packaging/changelog, not the build day
# (SOURCE_DATE_EPOCH in the build's environment wins, as scdoc reads it).
find_program(VORLAX_SCDOC scdoc REQUIRED)
find_program(VORLAX_GZIP gzip REQUIRED)

file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog VORLAX_RELEASE_LINE REGEX "^ -- .*>  " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" VORLAX_RELEASE_DATE "${VORLAX_RELEASE_LINE}")
execute_process(COMMAND date -u -d "${VORLAX_RELEASE_DATE}" +%s
  OUTPUT_VARIABLE VORLAX_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_status)
if(NOT date_status EQUAL 0)
  message(FATAL_ERROR "packaging/changelog: cannot read the date of its first entry: '${VORLAX_RELEASE_DATE}'")
endif()

set(VORLAX_MANUAL_PATH ${CMAKE_INSTALL_FULL_DOCDIR}/manual.md)
set(VORLAX_MAN_PAGES vorlax vorlax-device-emulator)
set(VORLAX_MAN_OUTPUTS)
foreach(page IN LISTS VORLAX_MAN_PAGES)
  set(source ${CMAKE_BINARY_DIR}/docs/${page}.1.scd)
  set(output ${CMAKE_BINARY_DIR}/docs/${page}.1)
  configure_file(${CMAKE_SOURCE_DIR}/docs/${page}.1.scd ${source} @ONLY)
  add_custom_command(OUTPUT ${output} ${output}.gz
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${VORLAX_SCDOC} -DGZIP=${VORLAX_GZIP} -DSOURCE=${source} -DPAGE=${output}
      -DRELEASE_EPOCH=${VORLAX_RELEASE_EPOCH} -P ${CMAKE_SOURCE_DIR}/cmake/render_manual_page.cmake
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/render_manual_page.cmake
    COMMENT "Rendering the manual page ${page}(1)"
    VERBATIM)
  list(APPEND VORLAX_MAN_OUTPUTS ${output})
  install(FILES ${output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(vorlax_manual ALL DEPENDS ${VORLAX_MAN_OUTPUTS})
