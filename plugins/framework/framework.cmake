# The plug-in interface shared by the service and the plug-ins, and the framework compiled into each plug-in.
add_library(vantrell_ssc_interface INTERFACE)
target_include_directories(vantrell_ssc_interface INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})

vantrell_add_test(ssc_port_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ssc_port_test.cpp
  LIBS vantrell_ssc_interface)
