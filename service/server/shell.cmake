# vantrell_shell: the service shell (command line, service main, status, control requests, watchdog,
# install/start/stop/uninstall through the platform's service manager) and crash dumps; the program
# VantrellService once the start-up and stop sequence (vantrell_control) exists. Owner: shell.
add_library(vantrell_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ntservice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crashdump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/appconfig.cpp)
target_include_directories(vantrell_shell PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrell_shell PUBLIC vantrell_core vantrell_platform_service)

if(TARGET vantrell_control)
  add_executable(VantrellService ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(VantrellService PRIVATE vantrell_control vantrell_shell)
endif()

# The shell's own test program: the real main with a small test ServiceApplication.
add_executable(shell_test_service
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/shell_test_application.cpp)
target_link_libraries(shell_test_service PRIVATE vantrell_shell)
set_target_properties(shell_test_service PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

vantrell_add_test(shell_ntservice_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/shell_ntservice_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/shell_test_support.cpp
  LIBS vantrell_shell)
vantrell_add_test(shell_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/shell_process_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/shell_test_support.cpp
  LIBS vantrell_shell TIMEOUT 240)
add_dependencies(shell_process_test shell_test_service)
target_compile_definitions(shell_process_test PRIVATE
  SHELL_TEST_SERVICE="$<TARGET_FILE:shell_test_service>" SHELL_TEST_TMP="${CMAKE_BINARY_DIR}/tests/shell-tmp")
target_compile_definitions(shell_ntservice_test PRIVATE SHELL_TEST_TMP="${CMAKE_BINARY_DIR}/tests/shell-tmp")
