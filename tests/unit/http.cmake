torvane_unit_test(http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp DEPS torvane_http)
