# A host built against the installed package (not in sanitizer builds: the host is built plain).
if(NOT KIV_SANITIZE)
    add_test(NAME InstalledPackage.HostBuildsAndRuns
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/host/run.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(InstalledPackage.HostBuildsAndRuns PROPERTIES TIMEOUT 600)
endif()
