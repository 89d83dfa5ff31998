# Benchmarks of the text engines: the JSON reader and search folding.
add_executable(bench_readers
  ${CMAKE_CURRENT_LIST_DIR}/ReadersBench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextFoldBench.cpp)
target_link_libraries(bench_readers PRIVATE foundation benchmark::benchmark benchmark::benchmark_main)
