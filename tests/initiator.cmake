# vantrell_test_initiator: the raw-PDU iSCSI initiator of the end-to-end tests. Owner: engine-login.
add_library(vantrell_test_initiator STATIC ${CMAKE_CURRENT_LIST_DIR}/initiator/initiator.cpp)
target_include_directories(vantrell_test_initiator PUBLIC ${CMAKE_CURRENT_LIST_DIR}/initiator ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrell_test_initiator PUBLIC vantrell_platform_crypto)
