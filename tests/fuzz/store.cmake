torvane_fuzz_target(store_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_fuzz.cpp DEPS torvane_store)
