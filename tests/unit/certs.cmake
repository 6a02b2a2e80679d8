torvane_unit_test(certs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/certs_test.cpp DEPS torvane_certs)
