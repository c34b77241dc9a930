# The tool's suite reads store files on its own below the SQL layer (a page-logging VFS finds the
# pages of one table to damage), so it links SQLCipher's C API.
if(TARGET tst_Kivdb)
    target_link_libraries(tst_Kivdb PRIVATE SQLCipher::SQLCipher)
    target_compile_definitions(tst_Kivdb PRIVATE SQLITE_HAS_CODEC)
endif()
