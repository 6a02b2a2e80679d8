torvane_fuzz_target(client_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_fuzz.cpp DEPS torvane_http)
