# The writer process that the search crash suite kills; the suite finds it through a compile
# definition and builds after it.
add_executable(kiv_search_crash_writer ${CMAKE_CURRENT_SOURCE_DIR}/reliability/SearchCrashWriter.cpp)
target_include_directories(kiv_search_crash_writer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(kiv_search_crash_writer PRIVATE KivDataBaseEngine KivUtils ${KIV_QT}::Core)
kiv_strict_warnings(kiv_search_crash_writer)
if(TARGET tst_MessageSearchCrash)
    target_compile_definitions(tst_MessageSearchCrash PRIVATE
        KIV_SEARCH_CRASH_WRITER="$<TARGET_FILE:kiv_search_crash_writer>")
    add_dependencies(tst_MessageSearchCrash kiv_search_crash_writer)
endif()
