# One fuzz run, as CTest runs it: FUZZER on a fresh copy of its SEEDS in
# SCRATCH for KADRIM_FUZZ_SECONDS (the environment's, default 20), failing on
# any crash, leak, violated check or input slower than 30 s; the failing
# input is kept in ARTIFACTS. The sanitizer options come from the test preset.
set(seconds $ENV{KADRIM_FUZZ_SECONDS})
if(NOT seconds)
  set(seconds 20)
endif()
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH} ${ARTIFACTS})
file(COPY ${SEEDS}/ DESTINATION ${SCRATCH})
execute_process(COMMAND ${FUZZER} -max_total_time=${seconds} -timeout=30 -print_final_stats=1
                        -artifact_prefix=${ARTIFACTS}/ ${SCRATCH}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the failing input is in ${ARTIFACTS}")
endif()
