# Natural sort of titles and PathHash of paths.
add_executable(bench_text ${CMAKE_CURRENT_LIST_DIR}/TextBench.cpp)
target_link_libraries(bench_text PRIVATE foundation benchmark::benchmark)
