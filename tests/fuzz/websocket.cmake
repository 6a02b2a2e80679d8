torvane_fuzz_target(websocket_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_fuzz.cpp DEPS torvane_proxy)
