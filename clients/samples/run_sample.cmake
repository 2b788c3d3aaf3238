# Runs one sample program and checks its exit status and its whole standard
# output, line by line.
#   cmake -DPROGRAM=<path> -DSTATUS=<n> [-DSTDERR=<regex>] [-DMEMORY_LIMIT_KB=<n>]
#         -P run_sample.cmake <line regex>...
# Each line regex must match one output line in full, in order, and no
# other line may follow. STDERR, when given, must match somewhere in
# standard error. MEMORY_LIMIT_KB runs the program under `ulimit -v`.
# The line regexes are the arguments after the script's name.
set(lines "")
set(first -1)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(first EQUAL -1 AND CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR first "${i} + 2")
  elseif(NOT first EQUAL -1 AND i GREATER_EQUAL first)
    list(APPEND lines "${CMAKE_ARGV${i}}")
  endif()
endforeach()

if(DEFINED MEMORY_LIMIT_KB)
  set(command sh -c "ulimit -v ${MEMORY_LIMIT_KB} && exec \"$0\"" "${PROGRAM}")
else()
  set(command "${PROGRAM}")
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)

# The program's output (and any further text) first, as it was: a sanitizer
# report is long, and FATAL_ERROR would reflow it. Then the reason.
function(fail why)
  message(NOTICE "exit status: ${status}\n--- stdout ---\n${out}--- stderr ---\n${err}${ARGN}--- end ---")
  message(FATAL_ERROR "${why}")
endfunction()

if(NOT status STREQUAL STATUS)
  fail("expected exit status ${STATUS}")
endif()

set(expected "^")
foreach(line IN LISTS lines)
  string(APPEND expected "${line}\n")
endforeach()
string(APPEND expected "$")
if(NOT out MATCHES "${expected}")
  list(JOIN lines "\n" wanted)
  fail("standard output does not have the expected lines" "--- expected lines ---\n${wanted}\n")
endif()

if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
  fail("standard error does not match: ${STDERR}")
endif()
