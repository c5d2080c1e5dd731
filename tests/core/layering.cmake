# Which folder of src/ may include from which: the table is in layering_check.py.
add_test(NAME core.LayeringCheck.SourcesFollowTheTable
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/layering_check.py ${PROJECT_SOURCE_DIR}/src)
add_test(NAME core.LayeringCheck.PlantedWrongDirectionsAreFound
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/layering_check.py --self-test)
set_tests_properties(core.LayeringCheck.SourcesFollowTheTable core.LayeringCheck.PlantedWrongDirectionsAreFound
                     PROPERTIES LABELS core TIMEOUT 60)
