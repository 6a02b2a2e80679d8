torvane_fuzz_target(rewrite_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rewrite_fuzz.cpp DEPS torvane_rewrite)
