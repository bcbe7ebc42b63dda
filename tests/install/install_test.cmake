# cmake -P driver of the install_consumer test; tests/install/CMakeLists.txt
# passes the variables.

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${output}")
    endif()
    set(output "${output}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The prefix holds the shipped libraries with their version links, the public
# headers, the CMake package and the pkg-config files, and nothing else.
set(lib ${LIBDIR})
set(expected
    ${lib}/libquilvex.so ${lib}/libquilvex.so.${VERSION_MAJOR} ${lib}/libquilvex.so.${VERSION}
    ${lib}/libquilvexvideo.so ${lib}/libquilvexvideo.so.${VERSION_MAJOR}
    ${lib}/libquilvexvideo.so.${VERSION}
    ${lib}/cmake/Quilvex2/Quilvex2Config.cmake ${lib}/cmake/Quilvex2/Quilvex2ConfigVersion.cmake
    ${lib}/cmake/Quilvex2/Quilvex2Targets.cmake
    ${lib}/pkgconfig/quilvex2.pc ${lib}/pkgconfig/quilvex2-video.pc
    ${INCLUDEDIR}/quilvex2/image.h ${INCLUDEDIR}/quilvex2/video.h
    ${lib}/libcohorta.so ${lib}/libcohorta.so.${VERSION_MAJOR} ${lib}/libcohorta.so.${VERSION}
    ${lib}/pkgconfig/quilvex2-cohorta.pc
    ${INCLUDEDIR}/cohorta/sync_manager.h ${INCLUDEDIR}/cohorta/mrx_cycle_time.h
    ${lib}/pkgconfig/quilvex2-c.pc ${lib}/pkgconfig/quilvex2-video-c.pc
    ${lib}/pkgconfig/quilvex2-cohorta-c.pc
    ${INCLUDEDIR}/quilvex2-c/image.h ${INCLUDEDIR}/quilvex2-c/video.h
    ${INCLUDEDIR}/quilvex2-c/context.h ${INCLUDEDIR}/quilvex2-c/utilities.h
    ${INCLUDEDIR}/quilvex2-c/gui.h
    ${INCLUDEDIR}/cohorta-c/sync.h
    ${INCLUDEDIR}/quilvexgui/camera_control_dlg.h ${INCLUDEDIR}/quilvexgui/camera_selection_dlg.h
    ${lib}/pkgconfig/quilvex2-gui.pc ${lib}/pkgconfig/quilvex2-gui-c.pc
    ${BINDIR}/RefitConsole3 ${BINDIR}/refitGuiLinux
    ${DATADIR}/quilvex2/updater/RefitGUI2.glade ${DATADIR}/quilvex2/updater/refit_icon.png)
foreach(library IN ITEMS quilvex-c quilvexvideo-c cohorta-c quilvexgui quilvexgui-c)
    list(APPEND expected ${lib}/lib${library}.so.${VERSION})
endforeach()
foreach(file IN LISTS expected)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()
foreach(library IN ITEMS quilvex quilvexvideo cohorta quilvex-c quilvexvideo-c cohorta-c quilvexgui
                        quilvexgui-c)
    foreach(link IN ITEMS so so.${VERSION_MAJOR})
        if(NOT IS_SYMLINK ${prefix}/${lib}/lib${library}.${link})
            message(FATAL_ERROR "lib${library}.${link} is not a link to the versioned library")
        endif()
    endforeach()
endforeach()
string(REPLACE "." "\\." lib_pattern "${lib}")
set(allowed "^(${INCLUDEDIR}/(quilvex2|cohorta|quilvex2-c|cohorta-c|quilvexgui)/[a-z0-9_]+\\.h|"
            "${lib_pattern}/lib(quilvex(video|gui)?|cohorta)(-c)?\\.so[.0-9]*|"
            "${lib_pattern}/cmake/Quilvex2/Quilvex2[A-Za-z-]*\\.cmake|"
            "${lib_pattern}/pkgconfig/quilvex2(-video|-cohorta|-gui)?(-c)?\\.pc|"
            "${BINDIR}/(RefitConsole3|refitGuiLinux)|"
            "${DATADIR}/quilvex2/updater/(RefitGUI2\\.glade|refit_icon\\.png))$")
string(CONCAT allowed ${allowed})
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(file IN LISTS installed)
    if(NOT file MATCHES "${allowed}")
        message(FATAL_ERROR "installed but not shipped: ${file}")
    endif()
endforeach()

set(common_options -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                   -DCMAKE_C_COMPILER=${C_COMPILER}
                   -DCMAKE_CXX_COMPILER_LAUNCHER=${COMPILER_LAUNCHER}
                   -DCMAKE_C_COMPILER_LAUNCHER=${COMPILER_LAUNCHER}
                   -DCONSUMER_EXPECTED_PREFIX=${prefix}
                   -DCONSUMER_HEADER_CHECK=${HEADER_CHECK})
# Sanitizer builds: the consumer is instrumented like the libraries it links.
list(APPEND common_options "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_C_FLAGS=${CXX_FLAGS}"
     "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")

# consume(name source_dir program expected_output): builds the consumer in
# `source_dir` both ways, runs its `program` and compares what it printed.
function(consume name source_dir program expected_output)
    foreach(mode IN ITEMS find_package pkg_config)
        set(dir ${WORK_DIR}/${name}_${mode})
        if(mode STREQUAL "find_package")
            run("configuring the ${name} (${mode})" ${CMAKE_COMMAND} -S ${source_dir} -B ${dir}
                ${common_options} -DCMAKE_PREFIX_PATH=${prefix})
        else()
            # Only the installed prefix's pkg-config files are visible.
            run("configuring the ${name} (${mode})" ${CMAKE_COMMAND} -E env
                --unset=PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=${prefix}/${lib}/pkgconfig
                ${CMAKE_COMMAND} -S ${source_dir} -B ${dir} ${common_options}
                -DCONSUMER_USE_PKG_CONFIG=ON)
        endif()
        run("building the ${name} (${mode})" ${CMAKE_COMMAND} --build ${dir} -j 2)
        run("running the ${name} (${mode})" ${dir}/${program})
        if(NOT output MATCHES "^${expected_output}$")
            message(FATAL_ERROR "the ${name} (${mode}) printed:\n${output}")
        endif()
        message(STATUS "${name} (${mode}):\n${output}")
    endforeach()
endfunction()

set(expected_output
    "converted 6x4 Mono8 to BGR 6x4, pixel \\(2,5\\) = 25 25 25\n"
    "recorder without a file: AVI file has not been initialized\\.\n"
    "cycle time 1 s, cycle 1, offset 1: 24579073 ticks, 0x02001001\n")
string(CONCAT expected_output ${expected_output})
consume(consumer ${CONSUMER_DIR} consumer "${expected_output}")

set(expected_output
    "converted 6x4 Mono8 to BGR 6x4, pixel \\(2,5\\) = 25 25 25\n"
    "recorder without a file, closed: Function returned with no errors\\.\n"
    "no recorder: Parameter passed to function is invalid\\.\n"
    "synchronisation without a context: status 10\n"
    "camera without a context: Parameter passed to function is invalid\\., connected 0\n"
    "dialogs not shown: visible 0, destroyed 0\n")
string(CONCAT expected_output ${expected_output})
consume(c_consumer ${C_CONSUMER_DIR} c_consumer "${expected_output}")
