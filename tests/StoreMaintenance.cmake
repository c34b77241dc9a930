# The process that the passphrase-change suite kills in the middle of a change; the suite finds it
# through a compile definition and builds after it. The suite of the tool's maintenance commands
# runs the tool, so it builds after the tool.
add_executable(kiv_rekey_worker ${CMAKE_CURRENT_SOURCE_DIR}/reliability/RekeyWorker.cpp)
target_include_directories(kiv_rekey_worker PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(kiv_rekey_worker PRIVATE KivDataBaseEngine KivUtils ${KIV_QT}::Core)
kiv_strict_warnings(kiv_rekey_worker)
if(TARGET tst_StoreMaintenance)
    target_compile_definitions(tst_StoreMaintenance PRIVATE KIV_REKEY_WORKER="$<TARGET_FILE:kiv_rekey_worker>")
    add_dependencies(tst_StoreMaintenance kiv_rekey_worker)
endif()
if(TARGET tst_KivdbMaintenance AND TARGET kivdb)
    add_dependencies(tst_KivdbMaintenance kivdb)
endif()
