# The plug-in interface shared by the service and the plug-ins, and the framework compiled into each plug-in.
add_library(vantrell_ssc_interface INTERFACE)
target_include_directories(vantrell_ssc_interface INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})

add_library(vantrell_plugin_framework STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/plugin_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/options.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/device_list.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sense.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/plugin_device.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/direct_access.cpp)
set_target_properties(vantrell_plugin_framework PROPERTIES POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(vantrell_plugin_framework PUBLIC vantrell_ssc_interface Threads::Threads)

# Unbuffered file I/O of the image plug-ins: the alignment the file system asks for and the bounce buffer.
add_library(vantrell_direct_io STATIC ${CMAKE_CURRENT_SOURCE_DIR}/direct_io.cpp)
target_include_directories(vantrell_direct_io PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(vantrell_direct_io PROPERTIES POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# Header-only helper for plug-in tests: load a built plug-in through dlopen and send it requests.
add_library(vantrell_plugin_test_support INTERFACE)
target_include_directories(vantrell_plugin_test_support INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(vantrell_plugin_test_support INTERFACE vantrell_ssc_interface ${CMAKE_DL_LIBS})
target_compile_definitions(vantrell_plugin_test_support INTERFACE VANTRELL_BIN_DIR="${VANTRELL_BIN_DIR}")

vantrell_add_test(ssc_port_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ssc_port_test.cpp
  LIBS vantrell_ssc_interface)

vantrell_add_test(plugin_framework_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/options_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugin_log_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/device_list_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugin_device_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/direct_access_test.cpp
  LIBS vantrell_plugin_framework)
