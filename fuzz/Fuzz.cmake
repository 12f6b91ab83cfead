# The fuzz build (ZELT_FUZZ=ON, clang): one libFuzzer target per loader, the seed corpora written
# by the test writers, and two ctest cases per target:
#   Fuzz.<target>.Seeds  runs the target over its seeds once (every seed must pass);
#   Fuzz.<target>.Smoke  fuzzes for ZELT_FUZZ_SMOKE_SECONDS from the seeds.
# A finding is saved under <build>/fuzz-findings/<target>/ (crash-*, timeout-*, leak-*, oom-*).
# `make fuzz` runs the targets for longer (fuzz/run_fuzzer.sh).

set(ZELT_FUZZ_TARGETS
    arena_dump arena_image mapped_dump mapped_header combined whitelist script_rules exclusion
    inspect)
set(ZELT_FUZZ_SMOKE_SECONDS 20 CACHE STRING "Seconds each target is fuzzed by its smoke test")

set(ZELT_FUZZ_SEED_DIR ${CMAKE_BINARY_DIR}/fuzz-seeds)
file(GLOB_RECURSE ZELT_FUZZ_REGRESSIONS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/regressions/*)
set(ZELT_FUZZ_FINDINGS_DIR ${CMAKE_BINARY_DIR}/fuzz-findings)

add_library(zelt_fuzz_drivers STATIC ${CMAKE_SOURCE_DIR}/fuzz/load_and_check.cc
                                     ${CMAKE_SOURCE_DIR}/fuzz/sample_databases.cc)
target_link_libraries(zelt_fuzz_drivers PUBLIC zelt_testing)

# The seeds, rewritten whenever the writers or the descriptions change, joined by the inputs of
# fuzz/regressions/<target>/: findings that were mended, kept so that they are run again.
add_executable(zelt_fuzz_seeds ${CMAKE_SOURCE_DIR}/fuzz/seed_writer_main.cc)
target_link_libraries(zelt_fuzz_seeds PRIVATE zelt_fuzz_drivers)
set(seed_stamp ${ZELT_FUZZ_SEED_DIR}.stamp)
add_custom_command(
  OUTPUT ${seed_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZELT_FUZZ_SEED_DIR}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
          $<TARGET_FILE:zelt_fuzz_seeds> ${CMAKE_SOURCE_DIR} ${ZELT_FUZZ_SEED_DIR}
  COMMAND ${CMAKE_COMMAND} -DFROM=${CMAKE_SOURCE_DIR}/fuzz/regressions -DTO=${ZELT_FUZZ_SEED_DIR}
          -P ${CMAKE_SOURCE_DIR}/fuzz/CopyRegressions.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${seed_stamp}
  DEPENDS zelt_fuzz_seeds ${CMAKE_SOURCE_DIR}/testing/fixtures/legacy_sample.json
          ${CMAKE_SOURCE_DIR}/testing/host/host_legacy.json ${CMAKE_SOURCE_DIR}/demo/sample.json
          ${ZELT_FUZZ_REGRESSIONS}
  COMMENT "Writing the fuzz seed corpora")
add_custom_target(zelt_fuzz_seed_corpora ALL DEPENDS ${seed_stamp})

enable_testing()
foreach(target IN LISTS ZELT_FUZZ_TARGETS)
  set(exe ${target}_fuzzer)
  add_executable(${exe} ${CMAKE_SOURCE_DIR}/fuzz/${exe}.cc)
  target_link_libraries(${exe} PRIVATE zelt_fuzz_drivers)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  target_compile_definitions(${exe} PRIVATE ZELT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(${exe} zelt_fuzz_seed_corpora)

  set(run ${CMAKE_SOURCE_DIR}/fuzz/run_fuzzer.sh $<TARGET_FILE:${exe}> ${target}
          ${ZELT_FUZZ_SEED_DIR}/${target} ${CMAKE_BINARY_DIR}/fuzz-work/${target}
          ${ZELT_FUZZ_FINDINGS_DIR}/${target})
  add_test(NAME Fuzz.${target}.Seeds COMMAND ${run} 0 1)
  set_tests_properties(Fuzz.${target}.Seeds PROPERTIES TIMEOUT 300 LABELS fuzz)
  add_test(NAME Fuzz.${target}.Smoke COMMAND ${run} ${ZELT_FUZZ_SMOKE_SECONDS} 1)
  math(EXPR smoke_timeout "${ZELT_FUZZ_SMOKE_SECONDS} * 3 + 120")
  set_tests_properties(Fuzz.${target}.Smoke PROPERTIES TIMEOUT ${smoke_timeout} LABELS fuzz
                       DEPENDS Fuzz.${target}.Seeds)
endforeach()
