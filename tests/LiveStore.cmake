# The host process of the live-store suite; the suite finds it (and the tool, which it runs beside
# the host) through compile definitions and builds after both.
add_executable(kiv_live_host ${CMAKE_CURRENT_SOURCE_DIR}/reliability/LiveHost.cpp)
target_include_directories(kiv_live_host PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(kiv_live_host PRIVATE KivDataBaseEngine KivUtils Qt5::Core Threads::Threads)
kiv_strict_warnings(kiv_live_host)
if(TARGET tst_LiveStore)
    target_compile_definitions(tst_LiveStore PRIVATE KIV_LIVE_HOST="$<TARGET_FILE:kiv_live_host>")
    add_dependencies(tst_LiveStore kiv_live_host)
    if(TARGET kivdb)
        add_dependencies(tst_LiveStore kivdb)
    endif()
endif()
