torvane_fuzz_target(http_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_fuzz.cpp DEPS torvane_http)
