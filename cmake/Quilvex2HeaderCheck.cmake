# qv2_add_header_check(target include_dir [subdir]): an object library that
# compiles every public header under include_dir/subdir (quilvex2 unless
# given) on its own, twice (its include guard too), with only include_dir on
# the path: no third-party or internal header may leak into the public
# interface. Used on the source tree and, by the install test, on an
# installed copy.
function(qv2_add_header_check target include_dir)
    set(subdir quilvex2)
    if(ARGC GREATER 2)
        set(subdir ${ARGV2})
    endif()
    qv2_header_check_sources(checks ${include_dir} ${subdir} cpp)
    add_library(${target} OBJECT ${checks})
    target_include_directories(${target} PRIVATE ${include_dir})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -pedantic)
endfunction()

# qv2_add_c_header_check(target include_dir subdir): the same for the C
# interfaces' headers, compiled as strict C99 (their C++ side is checked by
# qv2_add_header_check).
function(qv2_add_c_header_check target include_dir subdir)
    qv2_header_check_sources(checks ${include_dir} ${subdir} c)
    add_library(${target} OBJECT ${checks})
    target_include_directories(${target} PRIVATE ${include_dir})
    set_target_properties(${target} PROPERTIES
        C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -pedantic-errors)
endfunction()

# One source file of the given extension per header under include_dir/subdir
# that includes the header twice.
function(qv2_header_check_sources out include_dir subdir extension)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${include_dir}
         ${include_dir}/${subdir}/*.h)
    if(NOT headers)
        message(FATAL_ERROR "no public header under ${include_dir}/${subdir}")
    endif()
    set(checks)
    foreach(header IN LISTS headers)
        string(MAKE_C_IDENTIFIER ${header} id)
        set(source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${id}.${extension})
        file(CONFIGURE OUTPUT ${source}
             CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
        list(APPEND checks ${source})
    endforeach()
    set(${out} ${checks} PARENT_SCOPE)
endfunction()
