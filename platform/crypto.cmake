# vantrell_platform_crypto: random bytes from getrandom(2) and MD5 (RFC 1321) for CHAP. Owner: engine-login.
add_library(vantrell_platform_crypto STATIC
  ${CMAKE_CURRENT_LIST_DIR}/random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md5.cpp)
target_include_directories(vantrell_platform_crypto PUBLIC ${PROJECT_SOURCE_DIR})
vantrell_add_test(platform_random SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/random_test.cpp LIBS vantrell_platform_crypto)
vantrell_add_test(platform_md5 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/md5_test.cpp LIBS vantrell_platform_crypto)
