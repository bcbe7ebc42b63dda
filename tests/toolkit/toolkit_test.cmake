# qv2_toolkit_test_environment(out [SUPPRESSIONS file ...]): the environment
# of a test that runs the window toolkit, for qv2_add_netns_test's
# ENVIRONMENT; the programs the test starts inherit it. In a sanitizer build
# the toolkit's slice allocator hands out plain malloc blocks, which the
# sanitizers follow one by one. Under the address sanitizer LeakSanitizer
# reads toolkit_leaks.supp, then the SUPPRESSIONS files, joined into one file
# in the calling directory's build tree, named after them so that a directory
# can have several (toolkit_leaks+window_leaks.supp); and allocation stacks
# are taken with the slow unwinder (the toolkit's libraries have no frame
# pointers) and kept deep enough to reach the toolkit frames those files
# name.
function(qv2_toolkit_test_environment out)
    cmake_parse_arguments(E "" "" "SUPPRESSIONS" ${ARGN})
    set(environment "")
    if(NOT QV2_SANITIZE STREQUAL "")
        list(APPEND environment G_SLICE=always-malloc)
    endif()
    if(QV2_SANITIZE STREQUAL "address")
        # A line end between two files: the last entry of one that ends
        # without one would otherwise run into the next file's first line.
        set(suppressions "")
        set(separator "")
        set(names "")
        foreach(part IN ITEMS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/toolkit_leaks.supp
                              ${E_SUPPRESSIONS})
            file(READ ${part} text)
            string(APPEND suppressions "${separator}${text}")
            set(separator "\n")
            get_filename_component(stem ${part} NAME_WE)
            list(APPEND names ${stem})
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${part})
        endforeach()
        list(JOIN names "+" name)
        set(joined ${CMAKE_CURRENT_BINARY_DIR}/${name}.supp)
        file(WRITE ${joined} "${suppressions}")
        list(APPEND environment "LSAN_OPTIONS=suppressions=${joined}"
             "ASAN_OPTIONS=fast_unwind_on_malloc=0:malloc_context_size=64")
    endif()
    set(${out} "${environment}" PARENT_SCOPE)
endfunction()
