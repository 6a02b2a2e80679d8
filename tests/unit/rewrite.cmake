torvane_unit_test(rewrite_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rewrite_test.cpp DEPS torvane_rewrite)
torvane_unit_test(rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rules_test.cpp DEPS torvane_rewrite)
