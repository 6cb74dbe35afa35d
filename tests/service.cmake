# The real service binary under test: a started process in a temporary folder, and a client of
# its control protocol.
add_library(vantrell_test_service STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/service/service_process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service/control_client.cpp)
target_include_directories(vantrell_test_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/service)
target_link_libraries(vantrell_test_service PUBLIC Threads::Threads)
vantrell_add_test(service_control_reply_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service/control_reply_test.cpp
  LIBS vantrell_test_service)

# A libiscsi session (connect, login, logout) shared by the end-to-end tests of both kinds.
add_library(vantrell_test_iscsi STATIC ${CMAKE_CURRENT_SOURCE_DIR}/service/iscsi_session.cpp)
target_include_directories(vantrell_test_iscsi PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/service)
target_link_libraries(vantrell_test_iscsi PUBLIC iscsi)
