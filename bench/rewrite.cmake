find_package(benchmark REQUIRED)
add_executable(rewrite_bench ${CMAKE_CURRENT_LIST_DIR}/rewrite_bench.cpp)
target_link_libraries(rewrite_bench PRIVATE torvane_rewrite benchmark::benchmark)
