torvane_unit_test(pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp DEPS torvane_pages)
