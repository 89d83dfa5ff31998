# Resizing album art against ImageMagick's convert.
add_executable(bench_image ${CMAKE_CURRENT_LIST_DIR}/ImageBench.cpp)
target_link_libraries(bench_image PRIVATE foundation benchmark::benchmark)
