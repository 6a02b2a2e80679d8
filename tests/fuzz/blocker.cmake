torvane_fuzz_target(blocker_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/blocker_fuzz.cpp DEPS torvane_address_set)
