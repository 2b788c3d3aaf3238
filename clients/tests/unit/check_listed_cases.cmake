# Fails when a name in CASES (Suite.case, joined by ':') names no case of
# PROGRAM: ctest settings keyed on such a name would silently go nowhere.
# The program is removed then, so that the next build checks again.
string(REPLACE ":" ";" names "${CASES}")
set(missing)
foreach(name IN LISTS names)
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${name}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  string(REGEX MATCH "^[^.]+" suite "${name}")
  string(REGEX REPLACE "^[^.]+\\." "" case "${name}")
  if(NOT status EQUAL 0 OR NOT listing MATCHES "(^|\n)${suite}\\.\n  ${case}(\n| )")
    list(APPEND missing "${name}")
  endif()
endforeach()
if(missing)
  file(REMOVE "${PROGRAM}")
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "No such test case in ${PROGRAM}: ${missing}")
endif()
