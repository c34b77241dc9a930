# The suite of the search text rule tests the engine's internal SearchText unit directly, so it
# builds against the engine's internal library (only the objects it calls are linked).
if(TARGET tst_SearchText)
    target_link_libraries(tst_SearchText PRIVATE KivDataBaseEngineInternal)
endif()
