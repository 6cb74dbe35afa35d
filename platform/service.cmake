# vantrell_platform_service: the service-manager layer (systemd units, stored command line, systemctl,
# sd_notify), control signals, the one-instance named mutex, program path, fault signals and ELF core dumps. Owner: shell.
add_library(vantrell_platform_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/programpath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdnotify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/servicemgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/namedmutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coredump.cpp)
target_include_directories(vantrell_platform_service PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrell_platform_service PUBLIC vantrell_platform Threads::Threads)
vantrell_add_test(platform_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/service_layer_test.cpp
  LIBS vantrell_platform_service)
target_compile_definitions(platform_service_test PRIVATE
  SERVICE_LAYER_TEST_TMP="${CMAKE_BINARY_DIR}/tests/shell-tmp")
