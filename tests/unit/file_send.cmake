torvane_unit_test(file_send_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_send_test.cpp DEPS torvane_http)
