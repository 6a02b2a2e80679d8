find_package(benchmark REQUIRED)
add_executable(site_lookup_bench ${CMAKE_CURRENT_LIST_DIR}/site_lookup_bench.cpp)
target_link_libraries(site_lookup_bench PRIVATE torvane_store torvane_rewrite benchmark::benchmark)
