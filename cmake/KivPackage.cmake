# What an install gives a host, under names that say which Qt the build is for:
# - the CMake package KivDataBaseEngine-Qt5 (or -Qt6) with the targets KivDataBaseEngine::*;
# - the pkg-config file KivDataBaseEngine-Qt5.pc (or -Qt6), for hosts on qmake or meson;
# - from the Qt 5 build, also the package KivDataBaseEngine that hosts written before the Qt 6
#   build find (it finds KivDataBaseEngine-Qt5);
# and the Debian packages cpack makes of it (configure with -DCMAKE_INSTALL_PREFIX=/usr):
# the runtime libraries, the -dev package and the kivdb tool.
include(CMakePackageConfigHelpers)

# A host that finds the packages of both Qt majors in one project is told so, instead of getting
# the targets of the first under the name of the second.
foreach(target KivDataBaseEngine KivCommonEngine KivUtils)
    set_target_properties(${target} PROPERTIES
        KIV_QT_MAJOR_VERSION ${KIV_QT_MAJOR_VERSION} EXPORT_PROPERTIES KIV_QT_MAJOR_VERSION)
endforeach()

install(EXPORT KivDataBaseEngineTargets
    NAMESPACE KivDataBaseEngine::
    DESTINATION ${KIV_INSTALL_CMAKEDIR}
    COMPONENT dev)
configure_package_config_file(cmake/KivDataBaseEngineConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${KIV_PACKAGE_NAME}Config.cmake
    INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${KIV_PACKAGE_NAME}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/${KIV_PACKAGE_NAME}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${KIV_PACKAGE_NAME}ConfigVersion.cmake
    DESTINATION ${KIV_INSTALL_CMAKEDIR}
    COMPONENT dev)

if(KIV_QT_MAJOR_VERSION STREQUAL "5")
    configure_file(cmake/KivDataBaseEngineCompatConfig.cmake.in
        ${CMAKE_CURRENT_BINARY_DIR}/compat/KivDataBaseEngineConfig.cmake @ONLY)
    write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/compat/KivDataBaseEngineConfigVersion.cmake
        COMPATIBILITY SameMajorVersion)
    install(FILES
        ${CMAKE_CURRENT_BINARY_DIR}/compat/KivDataBaseEngineConfig.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/compat/KivDataBaseEngineConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KivDataBaseEngine
        COMPONENT dev)
endif()

# The .pc file finds the prefix from its own place, so it holds for any install prefix.
file(RELATIVE_PATH KIV_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/KivDataBaseEngine.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${KIV_PACKAGE_NAME}.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${KIV_PACKAGE_NAME}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)

# Debian packages, one per component. Package names follow Debian's rules for libraries: the
# runtime package carries the library's SONAME version, the -dev package does not.
string(TOLOWER "libkivdatabaseengine-${KIV_QT}" _kiv_deb_base)
set(_kiv_deb_runtime ${_kiv_deb_base}-${PROJECT_VERSION_MAJOR})
set(_kiv_deb_version ${PROJECT_VERSION}-1)
if(KIV_QT_MAJOR_VERSION STREQUAL "5")
    set(_kiv_deb_qt_dev "qtbase5-dev (>= 5.15)")
else()
    set(_kiv_deb_qt_dev "qt6-base-dev (>= 6.4)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivdatabaseengine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KivDataBaseEngine developers")
set(CPACK_PACKAGE_CONTACT "KivDataBaseEngine developers <kivdatabaseengine@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local message store of the desktop chat and classroom client")
set(CPACK_DEB_COMPONENT_INSTALL ON)
# One kivdb serves the stores of both builds: its package comes from the Qt 5 build unless asked.
if(KIV_QT_MAJOR_VERSION STREQUAL "5")
    set(_kiv_package_tool_default ON)
else()
    set(_kiv_package_tool_default OFF)
endif()
option(KIV_PACKAGE_TOOL "cpack makes the kivdb package as well (default: in the Qt 5 build)" ${_kiv_package_tool_default})
set(CPACK_COMPONENTS_ALL runtime dev)
if(KIV_BUILD_TOOLS AND KIV_PACKAGE_TOOL)
    list(APPEND CPACK_COMPONENTS_ALL kivdb)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The project's own libraries, for dpkg-shlibdeps to recognise when it looks at kivdb.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/src/plugins/agency/DataBaseEngine
    ${PROJECT_BINARY_DIR}/src/platform/KivCommonEngine
    ${PROJECT_BINARY_DIR}/src/platform/KivUtils)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_kiv_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "The libraries of the engine, built for ${KIV_QT}: one user's chat \
history, conversations, profiles, friend requests and notices in one SQLCipher-encrypted SQLite \
file, behind the interface KivEngine::DataBaseEngine.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${_kiv_deb_base}-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_kiv_deb_runtime} (= ${_kiv_deb_version}), ${_kiv_deb_qt_dev}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "The development files of the engine built for ${KIV_QT}: headers, \
the CMake package ${KIV_PACKAGE_NAME} and the pkg-config file ${KIV_PACKAGE_NAME}.pc.")

set(CPACK_DEBIAN_KIVDB_PACKAGE_NAME kivdb)
set(CPACK_DEBIAN_KIVDB_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_KIVDB_PACKAGE_DEPENDS "${_kiv_deb_runtime} (= ${_kiv_deb_version})")
set(CPACK_COMPONENT_KIVDB_DESCRIPTION "kivdb, the command-line tool of the engine's stores: shows, checks, \
exports and salvages a user's store, and makes stores to test with.")

include(CPack)
