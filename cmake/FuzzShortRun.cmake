# One short fuzzing run from the committed seeds in a fresh corpus folder, so
# that every run does the same amount of work; a crashing input is left in
# the corpus folder.
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS})
file(GLOB seeds ${SEEDS}/*)
if(seeds)
  file(COPY ${seeds} DESTINATION ${CORPUS})
endif()
if(NOT MAXLEN)
  set(MAXLEN 4096)
endif()
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -max_total_time=60 -max_len=${MAXLEN} -timeout=10 -rss_limit_mb=2048
                        -artifact_prefix=${CORPUS}/ ${CORPUS}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzzer failed (${rc}); the input is in ${CORPUS}")
endif()
