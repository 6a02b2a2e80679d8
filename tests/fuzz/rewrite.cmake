torvane_fuzz_target(rewrite_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rewrite_fuzz.cpp DEPS torvane_rewrite)
torvane_fuzz_target(rules_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rules_fuzz.cpp DEPS torvane_rewrite)
