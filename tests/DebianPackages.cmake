# The Debian packages of this build (and of KIV_PEER_BUILD_DIR, the build for the other Qt major,
# when set), installed with apt side by side, and the README's host built against them. Not in
# sanitizer builds, and only where cpack can make Debian packages.
find_program(KIV_DPKG_DEB dpkg-deb)
find_program(KIV_APT_GET apt-get)
if(NOT KIV_SANITIZE AND KIV_DPKG_DEB AND KIV_APT_GET)
    add_test(NAME DebianPackages.InstallSideBySideAndBuildTheReadmeHost
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/debian/packages.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
            ${KIV_PEER_BUILD_DIR})
    set_tests_properties(DebianPackages.InstallSideBySideAndBuildTheReadmeHost PROPERTIES
        TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK debian-packages)
endif()
