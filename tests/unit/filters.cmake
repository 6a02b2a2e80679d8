torvane_unit_test(filters_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/filters_test.cpp DEPS torvane_filters ZLIB::ZLIB)
