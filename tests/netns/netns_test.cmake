# qv2_add_netns_test(exe SOURCES ... LIBS ... [STREAM_PATHS filter]
#                    [ENVIRONMENT var=value ...]): one GoogleTest program whose
# tests each run in a private network namespace made for that test (see
# run_in_netns.sh); a test that cannot have one is reported as skipped. Each
# test runs with the ENVIRONMENT variables set.
#
# With STREAM_PATHS, the program's GigE streams must come through a packet
# ring, and the tests the gtest filter names run a second time with the
# streams on the UDP socket alone, under the prefix "<exe>.udp.".
function(qv2_add_netns_test exe)
    if(NOT BUILD_TESTING)
        return()
    endif()
    cmake_parse_arguments(T "" "STREAM_PATHS" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
    if(T_STREAM_PATHS)
        list(APPEND T_SOURCES
             ${PROJECT_SOURCE_DIR}/core/hal/gige/tests/stream_receive_environment.cpp)
    endif()
    add_executable(${exe} ${T_SOURCES})
    target_compile_options(${exe} PRIVATE ${QV2_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${T_LIBS} quilvex_headers GTest::gtest_main
                                         GTest::gmock Threads::Threads)
    set_target_properties(${exe} PROPERTIES
        CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/netns/run_in_netns.sh)
    if(NOT T_STREAM_PATHS)
        gtest_discover_tests(${exe} TEST_PREFIX "${exe}." DISCOVERY_TIMEOUT 60
                             PROPERTIES LABELS "netns" SKIP_RETURN_CODE 77)
        if(T_ENVIRONMENT)
            # The discovered tests' properties cannot carry a list: ctest
            # sets it from a script of its own, read after the tests are.
            set(script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_environment.cmake)
            file(WRITE ${script} "if(${exe}_TESTS)\n"
                                 "    set_tests_properties(\${${exe}_TESTS} PROPERTIES\n"
                                 "                         ENVIRONMENT [==[${T_ENVIRONMENT}]==])\n"
                                 "endif()\n")
            set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
        endif()
        return()
    endif()
    if(T_ENVIRONMENT)
        message(FATAL_ERROR "qv2_add_netns_test: ENVIRONMENT and STREAM_PATHS together")
    endif()
    gtest_discover_tests(${exe} TEST_PREFIX "${exe}." DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "netns" SKIP_RETURN_CODE 77
                                    ENVIRONMENT "QV2_GIGE_STREAM_RECEIVE=ring")
    gtest_discover_tests(${exe} TEST_PREFIX "${exe}.udp." DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${T_STREAM_PATHS}"
                         PROPERTIES LABELS "netns" SKIP_RETURN_CODE 77
                                    ENVIRONMENT "QV2_GIGE_STREAM_RECEIVE=udp")
endfunction()
