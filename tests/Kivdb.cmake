# The tool's suite reads store files on its own below the SQL layer (a page-logging VFS finds the
# pages of one table to damage), so it links SQLCipher's C API. It runs the tool as a process, so
# building the suite builds the tool (tools/ is added before tests/).
if(TARGET tst_Kivdb)
    target_link_libraries(tst_Kivdb PRIVATE SQLCipher::SQLCipher)
    target_compile_definitions(tst_Kivdb PRIVATE SQLITE_HAS_CODEC)
    if(TARGET kivdb)
        add_dependencies(tst_Kivdb kivdb)
    endif()
endif()
