# The writer process that the crash-consistency suite kills; the suite finds it through a compile
# definition and builds after it.
add_executable(kiv_crash_writer ${CMAKE_CURRENT_SOURCE_DIR}/reliability/CrashWriter.cpp)
target_include_directories(kiv_crash_writer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(kiv_crash_writer PRIVATE KivDataBaseEngine KivUtils ${KIV_QT}::Core)
kiv_strict_warnings(kiv_crash_writer)
if(TARGET tst_CrashConsistency)
    target_compile_definitions(tst_CrashConsistency PRIVATE KIV_CRASH_WRITER="$<TARGET_FILE:kiv_crash_writer>")
    add_dependencies(tst_CrashConsistency kiv_crash_writer)
endif()
