# cmake -P script: runs one benchmark program briefly and fails when it exits non-zero or
# any benchmark reported an error (SkipWithError does not change the exit status).
execute_process(COMMAND ${BENCH} --benchmark_min_time=0.01
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}${errors}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BENCH} exited with ${result}")
endif()
if(output MATCHES "ERROR OCCURRED" OR errors MATCHES "ERROR OCCURRED")
  message(FATAL_ERROR "${BENCH}: a benchmark reported an error")
endif()
