# Pellmar: the image-file disk and raw-volume plug-in, with image and volume discovery.
add_library(pellmar_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/paths.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_sink.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mountinfo.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/disk_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/discovery.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/reservation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/inquiry_id.cpp)
target_include_directories(pellmar_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pellmar_core PUBLIC vantrell_platform PRIVATE vantrell_direct_io)

vantrell_add_test(pellmar_core_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/paths_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/disk_file_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/discovery_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/reservation_test.cpp
  LIBS pellmar_core)

vantrell_add_plugin(Pellmar
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/pellmar_disk.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/pellmar_plugin.cpp
  LIBS pellmar_core vantrell_plugin_framework)

# Through dlopen, as the service loads it.
vantrell_add_test(pellmar_plugin_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pellmar_plugin_test.cpp
  LIBS vantrell_plugin_test_support)
add_dependencies(pellmar_plugin_test Pellmar)

# End to end with the engine in the test process. The fixture is defined after the plug-ins, so the
# check runs when the top-level folder is done.
set_property(GLOBAL PROPERTY PELLMAR_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
function(pellmar_add_inprocess_test)
  get_property(source_dir GLOBAL PROPERTY PELLMAR_SOURCE_DIR)
  if(TARGET vantrell_e2e_fixture)
    vantrell_add_test(pellmar_inprocess_test
      SOURCES ${source_dir}/tests/pellmar_inprocess_test.cpp
      LIBS vantrell_e2e_fixture vantrell_test_iscsi iscsi
      LABELS e2e
      TIMEOUT 600)
    add_dependencies(pellmar_inprocess_test Pellmar tamrick)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL pellmar_add_inprocess_test)
