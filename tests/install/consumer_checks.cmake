# The install test's checks, shared by its consumer programs: whatever was
# found lies inside the installed prefix (not the build tree, not the
# system), and the SDK's imported targets and pkg-config modules bring its
# own headers and libraries only: no private dependency leaks to a consumer.
# CONSUMER_EXPECTED_PREFIX names the prefix.

get_filename_component(consumer_prefix "${CONSUMER_EXPECTED_PREFIX}" REALPATH)

# expect_in_prefix(what path...): each path lies inside the prefix.
function(expect_in_prefix what)
    foreach(path IN LISTS ARGN)
        get_filename_component(real "${path}" REALPATH)
        string(FIND "${real}/" "${consumer_prefix}/" at)
        if(NOT at EQUAL 0)
            message(FATAL_ERROR "${what} ${path} is not inside ${consumer_prefix}")
        endif()
    endforeach()
endfunction()

# expect_pkg_config(module_prefix libraries): what pkg_check_modules found
# under `module_prefix` lies in the prefix and links exactly `libraries`
# (sorted, as a list) and nothing else.
function(expect_pkg_config module_prefix libraries)
    expect_in_prefix("library" ${${module_prefix}_LINK_LIBRARIES})
    expect_in_prefix("include directory" ${${module_prefix}_INCLUDE_DIRS})
    set(found ${${module_prefix}_LIBRARIES})
    list(SORT found)
    if(NOT found STREQUAL libraries OR ${module_prefix}_LDFLAGS_OTHER)
        message(FATAL_ERROR "pkg-config links '${${module_prefix}_LIBRARIES}' "
                            "'${${module_prefix}_LDFLAGS_OTHER}', not '${libraries}' alone")
    endif()
endfunction()

# expect_imported_target(target links): the imported target's library lies
# in the prefix, it brings one include directory there and exactly `links`.
function(expect_imported_target target links)
    get_target_property(location ${target} LOCATION)
    get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(brought ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT brought)
        set(brought "")
    endif()
    expect_in_prefix("${target}" "${location}")
    expect_in_prefix("${target}'s include directory" ${includes})
    list(LENGTH includes includeCount)
    if(NOT includeCount EQUAL 1 OR NOT "${brought}" STREQUAL "${links}")
        message(FATAL_ERROR
                "${target} brings include directories '${includes}' and libraries '${brought}'")
    endif()
endfunction()
