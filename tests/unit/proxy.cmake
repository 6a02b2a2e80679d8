torvane_unit_test(proxy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp DEPS torvane_proxy)
