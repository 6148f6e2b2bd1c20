# Runs each test of crash_probe that crashes, alone after one that passes,
# with --gtest_brief=1 (as ctest runs every suite), and requires that the
# process failed and that its output names the test that crashed, once. After
# a signal (not a sanitizer's report, which has a stack of its own) the output
# holds the crashing thread's stack; after an abort, abort is on it.
#   cmake -DPROBE=path/to/crash_probe -DSANITIZER=none|address|thread -P check_crash_report.cmake
set(_in "*** crashed in test CrashProbe.")
set(_cases
  "NullWrite|${_in}NullWrite ("
  "Abort|${_in}Abort ("
  "IntegerDivisionByZero|${_in}IntegerDivisionByZero ("
  "Trap|${_in}Trap ("
  "BusError|${_in}BusError ("
  "NullWriteInAnotherThread|${_in}NullWriteInAnotherThread ("
  "StackOverflow|${_in}StackOverflow ("
  "AbortAtExit|*** crashed at exit, after the last test CrashProbe.AbortAtExit (")
# ThreadSanitizer's allocator does not check frees.
if(NOT SANITIZER STREQUAL "thread")
  list(APPEND _cases "HeapCorruption|${_in}HeapCorruption (")
endif()
if(NOT SANITIZER STREQUAL "none")
  list(APPEND _cases "SanitizerReport|${_in}SanitizerReport (sanitizer report above)")
endif()
# glibc sees a write after free only at a later call, if the heap's layout
# puts the block where it looks (scripts/heap-check-efence.sh runs this case
# under Electric Fence, where the write itself faults); AddressSanitizer
# reports the write.
if(SANITIZER STREQUAL "address")
  list(APPEND _cases "UndefinedBehaviour|${_in}UndefinedBehaviour (sanitizer report above)"
                     "WriteAfterFree|${_in}WriteAfterFree (sanitizer report above)")
endif()

set(_failed "")
foreach(_case ${_cases})
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _test)
  list(GET _parts 1 _want)
  execute_process(
    COMMAND ${PROBE} --gtest_brief=1 --gtest_filter=CrashProbe.PassesBeforeTheCrash:CrashProbe.${_test}
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out TIMEOUT 60)
  string(FIND "${_out}" "${_want}" _at)
  string(REGEX MATCHALL "\\*\\*\\* crashed" _lines "${_out}")
  list(LENGTH _lines _count)
  set(_stack "")
  if(NOT _out MATCHES "\\(sanitizer report above\\)")
    string(FIND "${_out}" "*** stack of the crashing thread:\n" _stack_at)
    if(_stack_at EQUAL -1)
      set(_stack "no stack of the crashing thread; ")
    elseif(_test MATCHES "^(Abort|AbortAtExit|HeapCorruption)$" AND NOT _out MATCHES "\\(abort\\+0x")
      set(_stack "abort is not on the stack; ")
    endif()
  endif()
  if(_result STREQUAL "0" OR _at EQUAL -1 OR NOT _count EQUAL 1 OR _stack)
    message("FAIL: CrashProbe.${_test}: ${_stack}exit '${_result}', wanted once: \"${_want}\"; its output:\n${_out}")
    list(APPEND _failed ${_test})
  else()
    message("ok: CrashProbe.${_test} (exit '${_result}')")
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "a crash did not name its test: ${_failed}")
endif()
