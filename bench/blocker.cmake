find_package(benchmark REQUIRED)
add_executable(blocker_bench ${CMAKE_CURRENT_LIST_DIR}/blocker_bench.cpp)
target_link_libraries(blocker_bench PRIVATE torvane_blocker SQLite::SQLite3 benchmark::benchmark)
