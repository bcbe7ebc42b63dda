# What `cmake --install` puts in the prefix: the shipped shared libraries with
# their version links, the public headers, the CMake package (find_package
# (Quilvex2): Quilvex2::quilvex, Quilvex2::quilvexvideo, Quilvex2::cohorta, the
# camera dialogs Quilvex2::quilvexgui and the C interfaces
# Quilvex2::quilvex-c, Quilvex2::quilvexvideo-c, Quilvex2::cohorta-c,
# Quilvex2::quilvexgui-c), the pkg-config files and the console updater
# RefitConsole3 (installed by updater/console). Layers, the test bed, tests,
# benchmarks, fuzzers, the updater engine and the examples stay in the build
# tree.

include(CMakePackageConfigHelpers)

set(QV2_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quilvex2)
set(QV2_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(QV2_SHIPPED_LIBRARIES quilvex)
if(TARGET quilvexvideo)
    list(APPEND QV2_SHIPPED_LIBRARIES quilvexvideo)
endif()
if(TARGET cohorta)
    list(APPEND QV2_SHIPPED_LIBRARIES cohorta)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/cohorta
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.h")
endif()

# The camera dialogs, whose headers are include/quilvexgui.
if(TARGET quilvexgui)
    list(APPEND QV2_SHIPPED_LIBRARIES quilvexgui)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quilvexgui
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.h")
endif()

# The C interfaces: libquilvex-c, libquilvexvideo-c and libquilvexgui-c share
# the C headers of include/quilvex2-c, libcohorta-c has include/cohorta-c.
foreach(library IN ITEMS quilvex-c quilvexvideo-c cohorta-c quilvexgui-c)
    if(TARGET ${library})
        list(APPEND QV2_SHIPPED_LIBRARIES ${library})
    endif()
endforeach()
if(TARGET quilvex-c)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quilvex2-c
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.h")
endif()
if(TARGET cohorta-c)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/cohorta-c
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.h")
endif()

install(TARGETS ${QV2_SHIPPED_LIBRARIES} EXPORT Quilvex2Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quilvex2
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

install(EXPORT Quilvex2Targets NAMESPACE Quilvex2:: DESTINATION ${QV2_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/Quilvex2Config.cmake.in
    ${PROJECT_BINARY_DIR}/Quilvex2Config.cmake INSTALL_DESTINATION ${QV2_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/Quilvex2ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Quilvex2Config.cmake
              ${PROJECT_BINARY_DIR}/Quilvex2ConfigVersion.cmake
        DESTINATION ${QV2_INSTALL_CMAKEDIR})

# qv2_install_pkg_config(module LIB library DESCRIPTION text [REQUIRES modules]):
# <module>.pc for one shipped library. The file is written at install time,
# since the prefix it names is only known then (cmake --install --prefix).
# REQUIRES are the modules whose headers and types the library's headers use;
# a consumer of the library links them too.
function(qv2_install_pkg_config module)
    cmake_parse_arguments(P "" "LIB;DESCRIPTION;REQUIRES" "" ${ARGN})
    foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
        if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
            set(pc_${dir} "${CMAKE_INSTALL_${dir}}")
        else()
            set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
        endif()
    endforeach()
    if(P_REQUIRES)
        set(requires "Requires: ${P_REQUIRES}")
    endif()
    set(template ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/quilvex2.pc.in)
    set(output ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc)
    install(CODE "
        set(QV2_PC_MODULE [[${module}]])
        set(QV2_PC_DESCRIPTION [[${P_DESCRIPTION}]])
        set(QV2_PC_VERSION [[${PROJECT_VERSION}]])
        set(QV2_PC_REQUIRES [[${requires}]])
        set(QV2_PC_LIB [[${P_LIB}]])
        set(QV2_PC_LIBDIR [[${pc_LIBDIR}]])
        set(QV2_PC_INCLUDEDIR [[${pc_INCLUDEDIR}]])
        set(QV2_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file([[${template}]] [[${output}]] @ONLY)")
    install(FILES ${output} DESTINATION ${QV2_INSTALL_PKGCONFIGDIR})
endfunction()

qv2_install_pkg_config(quilvex2 LIB quilvex
    DESCRIPTION "Machine-vision camera SDK: images, buses, camera features and capture")
if(TARGET quilvexvideo)
    qv2_install_pkg_config(quilvex2-video LIB quilvexvideo REQUIRES quilvex2
        DESCRIPTION "Machine-vision camera SDK: AVI and H.264 recording")
endif()
if(TARGET cohorta)
    qv2_install_pkg_config(quilvex2-cohorta LIB cohorta REQUIRES quilvex2
        DESCRIPTION "Machine-vision camera SDK: cycle clocks of several IEEE 1394 buses in step")
endif()
if(TARGET quilvex-c)
    qv2_install_pkg_config(quilvex2-c LIB quilvex-c
        DESCRIPTION "Machine-vision camera SDK, C interface: cameras, capture, images, statistics and bus topology")
endif()
if(TARGET quilvexgui)
    qv2_install_pkg_config(quilvex2-gui LIB quilvexgui
        DESCRIPTION "Machine-vision camera SDK: camera selection and control dialogs")
endif()
if(TARGET quilvexgui-c)
    qv2_install_pkg_config(quilvex2-gui-c LIB quilvexgui-c
        DESCRIPTION "Machine-vision camera SDK, C interface: camera selection and control dialogs")
endif()
if(TARGET quilvexvideo-c)
    # Its header declares the image record, whose images libquilvex-c makes.
    qv2_install_pkg_config(quilvex2-video-c LIB quilvexvideo-c REQUIRES quilvex2-c
        DESCRIPTION "Machine-vision camera SDK, C interface: AVI and H.264 recording")
endif()
if(TARGET cohorta-c)
    qv2_install_pkg_config(quilvex2-cohorta-c LIB cohorta-c
        DESCRIPTION "Machine-vision camera SDK, C interface: cycle clocks of several IEEE 1394 buses in step")
endif()
