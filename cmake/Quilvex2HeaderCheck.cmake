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
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${include_dir}
         ${include_dir}/${subdir}/*.h)
    if(NOT headers)
        message(FATAL_ERROR "no public header under ${include_dir}/${subdir}")
    endif()
    set(checks)
    foreach(header IN LISTS headers)
        string(MAKE_C_IDENTIFIER ${header} id)
        set(source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${id}.cpp)
        file(CONFIGURE OUTPUT ${source}
             CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
        list(APPEND checks ${source})
    endforeach()
    add_library(${target} OBJECT ${checks})
    target_include_directories(${target} PRIVATE ${include_dir})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -pedantic)
endfunction()
