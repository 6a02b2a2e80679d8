torvane_unit_test(path_status_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_status_test.cpp DEPS torvane_core)
