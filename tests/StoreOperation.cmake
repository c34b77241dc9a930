# The suite of the store pattern tests the engine's internal StoreOperation on a connection of its
# own, so it builds against the engine's internal library (its headers; no object of it is linked
# unless the suite calls into one).
if(TARGET tst_StoreOperation)
    target_link_libraries(tst_StoreOperation PRIVATE KivDataBaseEngineInternal)
endif()
