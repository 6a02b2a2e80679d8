torvane_fuzz_target(http2_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http2_fuzz.cpp DEPS torvane_http)
