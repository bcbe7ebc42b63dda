# cmake -P check of qv2_toolkit_test_environment's joining, run in a directory
# of its own: every entry of the suppression files stays on a line of its
# own in the joined file, also when a file ends without a line end.
set(QV2_SANITIZE address)
include(${CMAKE_CURRENT_LIST_DIR}/toolkit_test.cmake)

file(WRITE first.supp "leak:first_entry")
file(WRITE second.supp "# a comment\nleak:second_entry")
qv2_toolkit_test_environment(environment SUPPRESSIONS ${CMAKE_CURRENT_BINARY_DIR}/first.supp
                                                      ${CMAKE_CURRENT_BINARY_DIR}/second.supp)
list(FILTER environment INCLUDE REGEX "^LSAN_OPTIONS=suppressions=")
string(REGEX REPLACE "^LSAN_OPTIONS=suppressions=" "" joined "${environment}")
file(STRINGS ${joined} lines)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/toolkit_leaks.supp toolkit_lines REGEX "^leak:")
foreach(entry IN LISTS toolkit_lines ITEMS leak:first_entry "# a comment" leak:second_entry)
    list(FIND lines "${entry}" at)
    if(at EQUAL -1)
        file(READ ${joined} text)
        message(FATAL_ERROR "\"${entry}\" is not a line of its own in ${joined}:\n${text}")
    endif()
endforeach()
