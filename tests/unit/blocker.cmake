torvane_unit_test(blocker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/blocker_test.cpp DEPS torvane_blocker SQLite::SQLite3)
