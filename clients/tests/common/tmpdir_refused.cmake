# Starts a test program with googletest's temporary directory unusable and
# checks that it stops before any case: status 1, no line of googletest's
# run on standard output (none saying it runs its main or the cases or sets
# them up, no case started), one line on standard error naming the
# variable, its value and the reason. Listing the cases needs no directory
# and still works.
#   cmake -DPROGRAM=<path> -DROW=<missing|file|unwritable|tmpdir-missing>
#         -DSCRATCH=<directory, emptied first> -P tmpdir_refused.cmake
# A run stopped part way leaves its copy for the user nobody (below) outside
# the build; the next run removes it.
set(elsewhere "${SCRATCH}.elsewhere")
if(EXISTS "${elsewhere}")
  file(READ "${elsewhere}" leftover)
  if(IS_DIRECTORY "${leftover}")
    file(REMOVE_RECURSE "${leftover}")
  endif()
  file(REMOVE "${elsewhere}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(variable TEST_TMPDIR)
set(unset TMPDIR)
if(ROW STREQUAL "missing")
  set(directory "${SCRATCH}/missing")
  set(reason "no such directory")
elseif(ROW STREQUAL "file")
  set(directory "${SCRATCH}/file")
  file(WRITE "${directory}" "")
  set(reason "not a directory")
elseif(ROW STREQUAL "unwritable")
  set(directory "${SCRATCH}/unwritable")
  file(MAKE_DIRECTORY "${directory}")
  file(CHMOD "${directory}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_EXECUTE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E touch "${directory}/probe" RESULT_VARIABLE denied
                  OUTPUT_QUIET ERROR_QUIET)
  if(denied EQUAL 0)
    # Root writes there anyway: the refusal is checked as an unprivileged
    # user, in a directory of that user's own without write permission. The
    # program is copied out of the build, which that user may not reach.
    file(CHMOD "${directory}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(REMOVE_RECURSE "${SCRATCH}")
    find_program(SETPRIV setpriv)
    execute_process(COMMAND id -u RESULT_VARIABLE id_status OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND id -u nobody RESULT_VARIABLE nobody_status OUTPUT_VARIABLE nobody_uid
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND id -g nobody OUTPUT_VARIABLE nobody_gid OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT SETPRIV OR NOT id_status EQUAL 0 OR NOT uid STREQUAL "0" OR NOT nobody_status EQUAL 0)
      message("skipped: this user writes into a directory without write permission, and cannot run the "
              "program as the unprivileged user nobody (needs root, setpriv and a user nobody)")
      return()
    endif()
    execute_process(COMMAND mktemp -d RESULT_VARIABLE mktemp_status OUTPUT_VARIABLE SCRATCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT mktemp_status EQUAL 0)
      message(FATAL_ERROR "mktemp -d failed")
    endif()
    file(WRITE "${elsewhere}" "${SCRATCH}")
    file(CHMOD "${SCRATCH}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                   WORLD_READ WORLD_EXECUTE)
    file(COPY "${PROGRAM}" DESTINATION "${SCRATCH}")
    get_filename_component(name "${PROGRAM}" NAME)
    set(PROGRAM "${SCRATCH}/${name}")
    set(directory "${SCRATCH}/unwritable")
    file(MAKE_DIRECTORY "${directory}")
    file(CHMOD "${directory}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_EXECUTE)
    execute_process(COMMAND chown ${nobody_uid}:${nobody_gid} "${directory}" RESULT_VARIABLE chown_status)
    if(NOT chown_status EQUAL 0)
      file(REMOVE_RECURSE "${SCRATCH}")
      message(FATAL_ERROR "chown of ${directory} to nobody failed")
    endif()
    set(as_user ${SETPRIV} --reuid=${nobody_uid} --regid=${nobody_gid} --clear-groups)
  endif()
  set(reason "not writable (Permission denied)")
elseif(ROW STREQUAL "tmpdir-missing")
  # googletest takes TMPDIR when TEST_TMPDIR is unset or empty.
  set(directory "${SCRATCH}/missing")
  set(reason "no such directory")
  set(variable TMPDIR)
  set(unset TEST_TMPDIR)
else()
  message(FATAL_ERROR "unknown ROW ${ROW}")
endif()

set(environment ${as_user} ${CMAKE_COMMAND} -E env --unset=${unset} ${variable}=${directory})
execute_process(COMMAND ${environment} ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
execute_process(COMMAND ${environment} ${PROGRAM} --gtest_list_tests
                RESULT_VARIABLE list_status OUTPUT_VARIABLE listing ERROR_VARIABLE list_err)
if(ROW STREQUAL "unwritable")
  file(CHMOD "${directory}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
file(REMOVE_RECURSE "${SCRATCH}")
file(REMOVE "${elsewhere}")

set(expected "${variable}=\"${directory}\": ${reason}\n")
set(problems)
if(NOT status STREQUAL "1")
  list(APPEND problems "exit status ${status}, not 1")
endif()
if(out MATCHES "\\[ RUN      \\]")
  list(APPEND problems "a case started")
endif()
# "Running main() from ...", "Note: Google Test filter = ...", "[==========]
# Running 70 tests from 11 test suites.", "[----------] Global test
# environment set-up.".
if(out MATCHES "(^|\n)(Running main\\(\\) from |Note: Google Test |\\[[=-]+\\] )")
  list(APPEND problems "googletest's run began on standard output")
endif()
if(NOT err STREQUAL expected)
  list(APPEND problems "standard error is not the one line: ${expected}")
endif()
if(NOT list_status STREQUAL "0" OR NOT listing MATCHES "\n  [^ \n]")
  list(APPEND problems "--gtest_list_tests: status ${list_status}, no case listed")
endif()
if(problems)
  list(JOIN problems "\n  " problems)
  message(NOTICE "--- stdout ---\n${out}--- stderr ---\n${err}--- listing's stderr ---\n${list_err}--- end ---")
  message(FATAL_ERROR "${variable}=${directory}:\n  ${problems}")
endif()
