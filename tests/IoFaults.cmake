# The I/O-fault suite: a shim preloaded into a writer process that makes writes and syncs of the
# store's files fail at a chosen call, and the writer it runs. The suite finds both through compile
# definitions and builds after them.
add_library(kiv_io_fault_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/faults/IoFaultShim.cpp)
target_link_libraries(kiv_io_fault_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(kiv_io_fault_shim PROPERTIES CXX_VISIBILITY_PRESET hidden)
kiv_strict_warnings(kiv_io_fault_shim)

add_executable(kiv_fault_writer ${CMAKE_CURRENT_SOURCE_DIR}/faults/FaultWriter.cpp)
target_include_directories(kiv_fault_writer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(kiv_fault_writer PRIVATE KivDataBaseEngine KivUtils ${KIV_QT}::Core ${CMAKE_DL_LIBS})
kiv_strict_warnings(kiv_fault_writer)
if(TARGET tst_IoFaults)
    target_compile_definitions(tst_IoFaults PRIVATE
        KIV_FAULT_WRITER="$<TARGET_FILE:kiv_fault_writer>" KIV_FAULT_SHIM="$<TARGET_FILE:kiv_io_fault_shim>")
    add_dependencies(tst_IoFaults kiv_fault_writer kiv_io_fault_shim)
endif()
