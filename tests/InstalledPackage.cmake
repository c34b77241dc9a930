# A host built against the installed package (not in sanitizer builds: the host is built plain).
if(NOT KIV_SANITIZE)
    add_test(NAME InstalledPackage.HostBuildsAndRuns
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/host/run.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(InstalledPackage.HostBuildsAndRuns PROPERTIES TIMEOUT 600)
    # The README's host program, taken from the README's own fenced blocks, builds and runs.
    add_test(NAME InstalledPackage.ReadmeHostBuildsAndRuns
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/readme-host.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/README.md)
    set_tests_properties(InstalledPackage.ReadmeHostBuildsAndRuns PROPERTIES TIMEOUT 600)
endif()
