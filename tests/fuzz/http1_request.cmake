torvane_fuzz_target(http1_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http1_request_fuzz.cpp DEPS torvane_http)
