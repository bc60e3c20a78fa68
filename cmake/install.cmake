# Installs the toolkit as a package other programs build on:
#   <prefix>/include/glyphcam/...          the public headers only
#   <prefix>/lib/libglyphcam-toolkit.a     the toolkit with its platform layer
#   <prefix>/lib/cmake/glyphcam/           find_package(glyphcam): glyphcam::toolkit
#   <prefix>/lib/pkgconfig/glyphcam-toolkit.pc
include(CMakePackageConfigHelpers)

set(GLYPHCAM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/glyphcam)

foreach(header IN LISTS GLYPHCAM_PUBLIC_HEADERS)
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/libs/toolkit/${header}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/glyphcam/${subdir}
            COMPONENT toolkit)
endforeach()

install(TARGETS toolkit EXPORT glyphcamTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT toolkit)
# CMake strips programs and shared libraries when asked to (--strip, and
# CPack's CPACK_STRIP_FILES), but leaves a static library as it is. Asked
# to, the archive loses its debug information as Debian strips static
# libraries (the symbols stay: programs link against them), reproducibly.
install(CODE "
    set(archive \"${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:toolkit>\")
    if(NOT IS_ABSOLUTE \"\${archive}\")
        set(archive \"\${CMAKE_INSTALL_PREFIX}/\${archive}\")
    endif()
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
                                --enable-deterministic-archives \"\$ENV{DESTDIR}\${archive}\"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()"
    COMPONENT toolkit)
install(EXPORT glyphcamTargets
        NAMESPACE glyphcam::
        FILE glyphcamTargets.cmake
        DESTINATION ${GLYPHCAM_CMAKE_DIR}
        COMPONENT toolkit)

configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/glyphcamConfig.cmake.in
    ${PROJECT_BINARY_DIR}/glyphcamConfig.cmake
    INSTALL_DESTINATION ${GLYPHCAM_CMAKE_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/glyphcamConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
install(FILES
            ${PROJECT_BINARY_DIR}/glyphcamConfig.cmake
            ${PROJECT_BINARY_DIR}/glyphcamConfigVersion.cmake
        DESTINATION ${GLYPHCAM_CMAKE_DIR}
        COMPONENT toolkit)

# pkg-config: the library is static, so everything it links against is
# listed under Requires (not Requires.private), and a plain
# `pkg-config --libs glyphcam-toolkit` is enough to link a program. The
# prefix is found from the .pc file's own place, so the installed tree can be
# moved (and installed with --prefix or DESTDIR).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(GLYPHCAM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(GLYPHCAM_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
    set(GLYPHCAM_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
    file(RELATIVE_PATH up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(GLYPHCAM_PC_PREFIX "\${pcfiledir}/${up}")
    set(GLYPHCAM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
    set(GLYPHCAM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/glyphcam-toolkit.pc.in
               ${PROJECT_BINARY_DIR}/glyphcam-toolkit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/glyphcam-toolkit.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT toolkit)
