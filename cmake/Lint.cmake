# The tests of the sources themselves, labelled lint: every C++ file of the tree formatted as
# .clang-format says (scripts/format --check), and clang-tidy with .clang-tidy over the sources as
# this build compiles them (scripts/lint, from its compile_commands.json). Only the debug preset
# turns them on: a sanitizer build has the same sources, and would only check them again.

add_test(NAME format COMMAND ${PROJECT_SOURCE_DIR}/scripts/format --check)
set_tests_properties(format PROPERTIES LABELS lint)

# clang-tidy runs on as many sources at once as the test presets run tests (8), or as the machine
# has cores when that is fewer; CTest counts them all against its own jobs.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
set(lint_jobs 8)
if(cores LESS lint_jobs)
    set(lint_jobs ${cores})
endif()
add_test(NAME lint COMMAND ${PROJECT_SOURCE_DIR}/scripts/lint -j ${lint_jobs} ${PROJECT_BINARY_DIR})
set_tests_properties(lint PROPERTIES LABELS "lint;slow" PROCESSORS ${lint_jobs} TIMEOUT 900)
