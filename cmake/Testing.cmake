# Every test carries labels that say what it needs, so that a run can pick its part:
#   unit       no display, no network namespace, no child program; all of them take seconds
#   window     runs the window, offscreen or not (ThreadSanitizer runs these apart, see the presets)
#   x11        on a real X server (Xvfb); also window
#   network    a network namespace, or a child program talking over the network
#   packaging  the installed tree, the packages and their validators
#   lint       the sources themselves: their format and clang-tidy
#   slow       more than a couple of seconds alone; never unit

# One gtest_discover_tests of TARGET for the tests that FILTER names (all when it is empty), with
# LABELS. gtest_discover_tests passes no list through PROPERTIES: the first label goes there and so
# reaches every test, and a file of our own that CTest reads after the tests' own sets them all on
# the tests it lists (all but those with a bracket in their name). ARGN: the other options for
# gtest_discover_tests, PROPERTIES last.
function(vellumark_discover_part target part filter labels)
    set(list_name ${target}_${part}_TESTS)
    set(filtering "")
    if(filter)
        set(filtering TEST_FILTER ${filter})
    endif()
    list(GET labels 0 first)
    gtest_discover_tests(${target} ${filtering} TEST_LIST ${list_name} ${ARGN} LABELS ${first})
    list(LENGTH labels count)
    if(count GREATER 1)
        set(file ${CMAKE_CURRENT_BINARY_DIR}/${list_name}_labels.cmake)
        # Not built yet, the program has no list: its include file adds one test that says so.
        file(CONFIGURE OUTPUT ${file} @ONLY CONTENT "if(${list_name})
    set_tests_properties(\${${list_name}} PROPERTIES LABELS \"${labels}\")
endif()
")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
    endif()
endfunction()

# vellumark_discover_tests(TARGET [gtest_discover_tests options] LABELS label...
#                          [EXCEPT pattern... WITH label...] [PROPERTIES name value...]): the tests
# of a GoogleTest program, found by CTest and labelled LABELS; those that the gtest filter
# patterns of EXCEPT name are labelled WITH instead. Put the label that matters most first (see
# vellumark_discover_part).
function(vellumark_discover_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS;EXCEPT;WITH;PROPERTIES")
    if(NOT arg_LABELS OR (arg_EXCEPT AND NOT arg_WITH))
        message(FATAL_ERROR "vellumark_discover_tests(${target}): every test needs its labels")
    endif()
    # A parameter's value is no part of a test's name: many print as the bytes of the object,
    # which change with every build.
    set(options DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${arg_UNPARSED_ARGUMENTS} PROPERTIES ${arg_PROPERTIES})
    if(arg_EXCEPT)
        list(JOIN arg_EXCEPT ":" except)
        vellumark_discover_part(${target} EXCEPT ${except} "${arg_WITH}" ${options})
        vellumark_discover_part(${target} REST -${except} "${arg_LABELS}" ${options})
    else()
        vellumark_discover_part(${target} ALL "" "${arg_LABELS}" ${options})
    endif()
endfunction()

# vellumark_add_gtest(NAME LIBS... [EXCEPT pattern... WITH label...]): one GoogleTest program of
# every *_test.cpp in the current folder, linked with the given libraries and the plain test
# support, its tests found by CTest and labelled unit (those that EXCEPT names: WITH).
function(vellumark_add_gtest name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXCEPT;WITH")
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} vellumark_test_support GTest::gtest
                          GTest::gtest_main GTest::gmock)
    vellumark_discover_tests(${name} LABELS unit EXCEPT ${arg_EXCEPT} WITH ${arg_WITH})
endfunction()
