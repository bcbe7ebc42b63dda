# Helpers shared by every layer's CMakeLists.txt.

include(GNUInstallDirs)

set(QV2_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(QV2_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(QV2_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT QV2_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QV2_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(QV2_BUILD_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "QV2_BUILD_FUZZERS needs clang, whose libFuzzer drives the fuzz "
                            "programs: configure with CC=clang CXX=clang++")
    endif()
    if(NOT QV2_SANITIZE STREQUAL "")
        message(FATAL_ERROR "QV2_BUILD_FUZZERS brings AddressSanitizer and UBSan of its own: "
                            "leave QV2_SANITIZE empty")
    endif()
    # Every object of this build, layers included, carries the coverage
    # feedback that steers the fuzzer and the checks that turn a bad read
    # into a crash; instrumenting only the entry points would fuzz blind.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(fuzzers)
endif()

# The thread-safety pass: clang checks the lock annotations
# (core/common/thread_annotations.h), lock order included, and every finding
# fails the build. Only the layers that hold annotated locks are compiled, and
# not linked: the `thread_safety_check` target (its list in the top-level
# CMakeLists.txt), which scripts/test.sh builds. The pass asks for these
# warnings alone, so that another compiler's view of the rest of the code
# cannot fail it.
option(QV2_THREAD_SAFETY_CHECK "Compile the locking layers with clang's -Wthread-safety -Werror"
       OFF)
if(QV2_THREAD_SAFETY_CHECK)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "QV2_THREAD_SAFETY_CHECK needs clang: configure with CXX=clang++")
    endif()
    set(QV2_WARNINGS -Wthread-safety -Wthread-safety-beta -Werror)
    # A layer's archive waits for no other: each compiles on its own.
    set(CMAKE_OPTIMIZE_DEPENDENCIES ON)
    add_custom_target(thread_safety_check)
endif()

# Every target that includes our headers: the repository root for internal
# headers ("core/error/internal_error.h") and include/ for the public ones.
# Internal headers, those of every layer and program outside include/,
# compile only where QV2_BUILDING_LIBRARY is defined (core/common/private.h):
# the define comes with this target, so it reaches the layers and everything
# built with them (tests, fuzzers, benchmarks, the simulated cameras, the
# updater's engine and programs), and nothing that sees only the public
# headers (quilvex_public_headers below, the installed copy).
add_library(quilvex_headers INTERFACE)
target_include_directories(quilvex_headers INTERFACE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
target_compile_definitions(quilvex_headers INTERFACE QV2_BUILDING_LIBRARY)

# What a consumer of the shipped libraries sees in the build tree, as it would
# after installing them: the public headers alone.
add_library(quilvex_public_headers INTERFACE)
target_include_directories(quilvex_public_headers INTERFACE ${PROJECT_SOURCE_DIR}/include)

# Every layer, linked together: what tests and benchmarks that span layers use.
add_library(quilvex_internal INTERFACE)

# qv2_core_layer(target): a static, position-independent layer of libquilvex.
function(qv2_core_layer target)
    qv2_layer(${target} QV2_CORE_LAYERS)
endfunction()

# qv2_layer(target group): a layer whose objects go into the shared library
# that collects `group`.
function(qv2_layer target group)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE ${QV2_WARNINGS})
    # GCC marks the standard library's inline statics (the make_shared tag,
    # piecewise_construct) as unique symbols, and a library that defines one
    # can never be unloaded: dlclose would leave it and its statics in place.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -fno-gnu-unique)
    endif()
    target_compile_definitions(${target} PRIVATE QV2_BUILDING_LIBRARY)
    target_link_libraries(${target} PUBLIC quilvex_headers)
    set_property(GLOBAL APPEND PROPERTY ${group} ${target})
    target_link_libraries(quilvex_internal INTERFACE ${target})
endfunction()

# qv2_link_shared_library(name group [LIBS ...] [PRIVATE_LIBS ...]
#                         [EXPORT_MAP file] [ONLY_SHIPPED_LIBS]): the
# shipped shared library, built from the objects of every layer in `group`.
# LIBS are the shipped libraries it stands on, whose types its public headers
# use (so a consumer of it links them too); PRIVATE_LIBS those it calls
# without showing their types (the C interfaces over the class libraries).
# Both come first on the link line so that their symbols resolve the layers'
# calls instead of the static archives of the layers behind them, whose
# objects would otherwise be copied in. With ONLY_SHIPPED_LIBS the layers'
# own dependencies stay off the link line altogether: everything the layers
# call is in the shipped libraries (the C interfaces; the linker would
# otherwise copy archive members in for the references the shipped
# libraries make among themselves). EXPORT_MAP is the linker version script
# that names what the library exports.
function(qv2_link_shared_library name group)
    cmake_parse_arguments(L "ONLY_SHIPPED_LIBS" "EXPORT_MAP" "LIBS;PRIVATE_LIBS" ${ARGN})
    get_property(layers GLOBAL PROPERTY ${group})
    add_library(${name} SHARED)
    target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
    foreach(layer IN LISTS layers)
        target_sources(${name} PRIVATE $<TARGET_OBJECTS:${layer}>)
        if(NOT L_ONLY_SHIPPED_LIBS)
            # Brings the layer's own dependencies; the archive adds no
            # object, since every one of them is already inside.
            target_link_libraries(${name} PRIVATE ${layer})
        endif()
    endforeach()
    # In the build tree the library brings the public header path; an
    # installed copy brings only the installed public headers. The library's
    # own objects come from the layers, which see the internal headers.
    target_link_libraries(${name} PUBLIC $<BUILD_INTERFACE:quilvex_public_headers>)
    target_include_directories(${name} INTERFACE
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    # An installed library finds the libraries of the SDK it stands on beside
    # itself, wherever the prefix is: a C program links only the C interface
    # and never names the class library behind it.
    set_target_properties(${name} PROPERTIES
        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
        INSTALL_RPATH "\$ORIGIN")
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
    if(L_EXPORT_MAP)
        target_link_options(${name} PRIVATE -Wl,--version-script=${L_EXPORT_MAP})
        set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${L_EXPORT_MAP})
    endif()
endfunction()

# qv2_add_test(exe SOURCES ... LIBS ... [LABELS ...]): one GoogleTest program.
function(qv2_add_test exe)
    if(NOT BUILD_TESTING)
        return()
    endif()
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${exe} ${T_SOURCES})
    target_compile_options(${exe} PRIVATE ${QV2_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${T_LIBS} quilvex_headers GTest::gtest_main
                                         GTest::gmock Threads::Threads)
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    gtest_discover_tests(${exe} TEST_PREFIX "${exe}." DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${T_LABELS}")
endfunction()

# qv2_add_fuzzer(exe SOURCES ... LIBS ... ARGS ...): one libFuzzer program
# (QV2_BUILD_FUZZERS only), part of the `fuzzers` target and run by ctest
# (label fuzz) for the bounded time its ARGS set.
function(qv2_add_fuzzer exe)
    if(NOT QV2_BUILD_FUZZERS)
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;LIBS;ARGS" ${ARGN})
    add_executable(${exe} ${F_SOURCES})
    target_compile_options(${exe} PRIVATE ${QV2_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${F_LIBS} quilvex_headers)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${exe})
    add_test(NAME ${exe} COMMAND ${exe} ${F_ARGS})
    set_tests_properties(${exe} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
