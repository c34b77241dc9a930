# A host built against the installed package (not in sanitizer builds: the host is built plain).
if(NOT KIV_SANITIZE)
    add_test(NAME InstalledPackage.HostBuildsAndRuns
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/host/run.sh ${PROJECT_BINARY_DIR})
    # The Qt 5 build's host finds the package by its old name, the Qt 6 build's by its own.
    if(NOT KIV_QT_MAJOR_VERSION STREQUAL "5")
        set(_kiv_host_env "KIV_HOST_CMAKE_ARGS=-DKIV_HOST_PACKAGE=${KIV_PACKAGE_NAME}")
    endif()
    set_tests_properties(InstalledPackage.HostBuildsAndRuns PROPERTIES TIMEOUT 600 ENVIRONMENT "${_kiv_host_env}")
    # The README's host program, taken from the README's own fenced blocks, builds and runs.
    add_test(NAME InstalledPackage.ReadmeHostBuildsAndRuns
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/readme-host.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/README.md)
    set_tests_properties(InstalledPackage.ReadmeHostBuildsAndRuns PROPERTIES TIMEOUT 600
        ENVIRONMENT "KIV_HOST_CMAKE_ARGS=-DQT_MAJOR=${KIV_QT_MAJOR_VERSION}")
endif()
