# qv2_add_netns_test(exe SOURCES ... LIBS ...): one GoogleTest program whose
# tests each run in a private network namespace made for that test (see
# run_in_netns.sh); a test that cannot have one is reported as skipped.
function(qv2_add_netns_test exe)
    if(NOT BUILD_TESTING)
        return()
    endif()
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${exe} ${T_SOURCES})
    target_compile_options(${exe} PRIVATE ${QV2_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${T_LIBS} quilvex_headers GTest::gtest_main
                                         GTest::gmock Threads::Threads)
    set_target_properties(${exe} PROPERTIES
        CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/netns/run_in_netns.sh)
    gtest_discover_tests(${exe} TEST_PREFIX "${exe}." DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "netns" SKIP_RETURN_CODE 77)
endfunction()
