# The suite of the block summaries of the search tests the engine's internal units directly, so it
# builds against the engine's internal library (only the objects it calls are linked).
if(TARGET tst_SearchZones)
    target_link_libraries(tst_SearchZones PRIVATE KivDataBaseEngineInternal)
endif()
