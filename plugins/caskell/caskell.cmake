# Caskell: the virtual DVD-ROM plug-in on ISO and MDS images.
add_library(caskell_image STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/image_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/image_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mds_descriptor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dvd_image.cpp)
target_include_directories(caskell_image PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(caskell_image PUBLIC vantrell_ssc_interface PRIVATE vantrell_direct_io)
set_target_properties(caskell_image PROPERTIES POSITION_INDEPENDENT_CODE ON)

vantrell_add_test(caskell_image_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/mds_descriptor_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/dvd_image_test.cpp
  LIBS caskell_image)

add_library(caskell_device STATIC ${CMAKE_CURRENT_SOURCE_DIR}/dvd_disk.cpp)
target_link_libraries(caskell_device PUBLIC caskell_image vantrell_plugin_framework)
set_target_properties(caskell_device PROPERTIES POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
set_target_properties(caskell_image PROPERTIES
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

vantrell_add_plugin(Caskell
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/caskell_plugin.cpp
  LIBS caskell_device)

vantrell_add_test(caskell_plugin_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/caskell_plugin_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/dvd_commands_test.cpp
  LIBS vantrell_plugin_test_support)
add_dependencies(caskell_plugin_test Caskell)

# End to end with the service. The service is defined after the plug-ins, so the check runs when
# the top-level folder is done; the test is built only once the service exists.
set_property(GLOBAL PROPERTY CASKELL_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
function(caskell_add_e2e_test)
  get_property(source_dir GLOBAL PROPERTY CASKELL_SOURCE_DIR)
  if(TARGET VantrellService AND TARGET vantrell_test_service)
    vantrell_add_test(caskell_e2e_test
      SOURCES ${source_dir}/tests/dvd_e2e_test.cpp
      LIBS vantrell_test_service vantrell_test_iscsi iscsi
      LABELS e2e
      TIMEOUT 300)
    target_include_directories(caskell_e2e_test PRIVATE ${source_dir}/tests)
    add_dependencies(caskell_e2e_test VantrellService Caskell)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL caskell_add_e2e_test)

# End to end with the engine in the test process (the fixture comes after the plug-ins too).
function(caskell_add_inprocess_test)
  get_property(source_dir GLOBAL PROPERTY CASKELL_SOURCE_DIR)
  if(TARGET vantrell_e2e_fixture)
    vantrell_add_test(caskell_inprocess_test
      SOURCES ${source_dir}/tests/dvd_inprocess_test.cpp
      LIBS vantrell_e2e_fixture vantrell_test_iscsi iscsi
      LABELS e2e)
    target_include_directories(caskell_inprocess_test PRIVATE ${source_dir}/tests)
    add_dependencies(caskell_inprocess_test Caskell)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL caskell_add_inprocess_test)

# libFuzzer target of the MDS descriptor parser (fuzz preset).
if(VANTRELL_FUZZ)
  add_executable(caskell_mds_descriptor_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/mds_descriptor_fuzz.cpp)
  target_link_libraries(caskell_mds_descriptor_fuzz PRIVATE caskell_image)
  target_link_options(caskell_mds_descriptor_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(caskell_mds_descriptor_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endif()
