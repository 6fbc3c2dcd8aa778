# One short fuzz run for CTest: FUZZER on a fresh scratch corpus beside its SEEDS,
# RUNS inputs at most, failing on any crash, leak or violated check.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -max_total_time=30 -print_final_stats=1
                        -artifact_prefix=${SCRATCH}/ ${SCRATCH} ${SEEDS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the failing input is in ${SCRATCH}")
endif()
