# The tool's suites read store files on their own below the SQL layer (a page-logging VFS finds the
# pages of one table to damage), so they link SQLCipher's C API. They run the tool as a process, so
# building a suite builds the tool (tools/ is added before tests/).
foreach(suite tst_KivdbListing tst_KivdbCheck tst_KivdbExport tst_KivdbGenerate tst_KivdbCommandLine
        tst_KivdbSalvage tst_KivdbCommands tst_KivdbSearch)
    if(TARGET ${suite})
        target_link_libraries(${suite} PRIVATE SQLCipher::SQLCipher)
        target_compile_definitions(${suite} PRIVATE SQLITE_HAS_CODEC)
        if(TARGET kivdb)
            add_dependencies(${suite} kivdb)
        endif()
    endif()
endforeach()
