# vantrell_core: the service's common types (text, lists, buffers, numbers, locks) and its log.
add_library(vantrell_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/memory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/list.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/buffer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/parse.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/syserror.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sync.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log.cpp)
target_include_directories(vantrell_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrell_core PUBLIC vantrell_platform)
foreach(_t text list buffer parse sync log syserror)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_${_t}_test.cpp)
    vantrell_add_test(core_${_t}_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_${_t}_test.cpp LIBS vantrell_core)
  endif()
endforeach()
