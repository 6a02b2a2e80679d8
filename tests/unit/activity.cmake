torvane_unit_test(activity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/activity_test.cpp DEPS torvane_activity)
