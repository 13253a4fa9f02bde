# vellumark_add_gtest(NAME LIBS...): one GoogleTest program of every *_test.cpp in the current
# folder, linked with the given libraries and the plain test support, its tests found by CTest.
function(vellumark_add_gtest name)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARGN} vellumark_test_support GTest::gtest GTest::gtest_main
                          GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
