torvane_fuzz_target(filters_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/filters_fuzz.cpp DEPS torvane_filters ZLIB::ZLIB)
