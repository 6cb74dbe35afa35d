# vantrell_platform: kernel objects, system error numbers, standard descriptors.
add_library(vantrell_platform STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/kobj.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/syserror.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stdfds.cpp)
target_include_directories(vantrell_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrell_platform PUBLIC Threads::Threads)
foreach(_t kobj syserror stdfds)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${_t}_test.cpp)
    vantrell_add_test(platform_${_t}_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/${_t}_test.cpp LIBS vantrell_platform)
  endif()
endforeach()
