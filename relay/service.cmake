# The mobrelay executable.
add_executable(mobrelay ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(mobrelay PRIVATE relay_core)
