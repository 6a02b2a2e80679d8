torvane_unit_test(core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp DEPS torvane_core)
