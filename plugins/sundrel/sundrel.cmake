# Sundrel: the RAM disk plug-in with its pre-format.
add_library(sundrel_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/physical_pages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sundrel_disk.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pre_format.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/boot_code.cpp)
set_target_properties(sundrel_core PROPERTIES POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(sundrel_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(sundrel_core PUBLIC vantrell_plugin_framework)

vantrell_add_plugin(Sundrel
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sundrel.cpp
  LIBS sundrel_core)

vantrell_add_test(sundrel_core_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pre_format_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/sundrel_disk_test.cpp
  LIBS sundrel_core)

vantrell_add_test(sundrel_plugin_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sundrel_plugin_test.cpp
  LIBS vantrell_plugin_test_support)
add_dependencies(sundrel_plugin_test Sundrel)

# End to end: with the service, and with the engine in the test process. Decided at the end of the
# top-level configure, when those targets (defined in folders after this one) exist.
function(sundrel_add_e2e_tests)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests)
  if(TARGET VantrellService AND TARGET vantrell_test_service)
    vantrell_add_test(ram_disk_e2e_test
      SOURCES ${dir}/ram_disk_e2e_test.cpp
      LIBS vantrell_test_service vantrell_test_iscsi iscsi
      LABELS e2e
      TIMEOUT 600)
    add_dependencies(ram_disk_e2e_test VantrellService Sundrel)
  endif()
  if(TARGET vantrell_e2e_fixture)
    vantrell_add_test(ram_disk_inprocess_test
      SOURCES ${dir}/ram_disk_inprocess_test.cpp
      LIBS vantrell_e2e_fixture vantrell_test_iscsi iscsi
      LABELS e2e)
    add_dependencies(ram_disk_inprocess_test Sundrel)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL sundrel_add_e2e_tests)
