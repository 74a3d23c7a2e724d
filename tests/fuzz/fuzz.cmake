# The RecvSmgMsg fuzz target; included by relay/cmpp when RELAY_CMPP_FUZZ is
# on (tests/fuzz/run.sh configures that with clang).
add_executable(relay_cmpp_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/recv_fuzz.cpp)
target_compile_options(relay_cmpp_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(relay_cmpp_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(relay_cmpp_fuzz PRIVATE relay_cmpp)
