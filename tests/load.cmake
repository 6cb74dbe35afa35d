# Load and fault tests of the engine in this process (owner: robust): many sessions of the load generator,
# initiators that vanish mid-command, stops under load, restarts of an image-file disk. Loopback only, each
# bounded in time. The load generator (bench/) is defined after this folder, so the check runs when the
# top-level folder is done.
set_property(GLOBAL PROPERTY VANTRELL_LOAD_DIR ${CMAKE_CURRENT_LIST_DIR}/load)
function(vantrell_add_load_tests)
  get_property(dir GLOBAL PROPERTY VANTRELL_LOAD_DIR)
  if(NOT (TARGET vantrell_e2e_fixture AND TARGET vantrell_test_initiator AND TARGET vantrell-loadgen
          AND TARGET Sundrel AND TARGET Pellmar AND TARGET tamrick))
    return()
  endif()
  add_library(vantrell_load_support STATIC ${dir}/load_support.cpp)
  target_include_directories(vantrell_load_support PUBLIC ${dir})
  target_link_libraries(vantrell_load_support PUBLIC vantrell_e2e_fixture vantrell_test_initiator)
  target_compile_definitions(vantrell_load_support PRIVATE VANTRELL_LOADGEN="$<TARGET_FILE:vantrell-loadgen>")

  foreach(_t load_test fault_test)
    if(EXISTS ${dir}/${_t}.cpp)
      vantrell_add_test(${_t} SOURCES ${dir}/${_t}.cpp LIBS vantrell_load_support LABELS load TIMEOUT 300)
      add_dependencies(${_t} Sundrel Pellmar tamrick vantrell-loadgen)
    endif()
  endforeach()

  # The same faults with the service program (its control port adds the disks).
  if(TARGET VantrellService AND TARGET vantrell_test_service AND EXISTS ${dir}/service_fault_test.cpp)
    vantrell_add_test(service_fault_test SOURCES ${dir}/service_fault_test.cpp
      LIBS vantrell_load_support vantrell_test_service LABELS load TIMEOUT 300)
    add_dependencies(service_fault_test VantrellService Sundrel Pellmar tamrick)
  endif()
  # The load generator itself: independent initiators, and an error (never a hang) when the target goes away.
  if(TARGET VantrellService AND TARGET vantrell_test_service AND EXISTS ${dir}/loadgen_test.cpp)
    vantrell_add_test(loadgen_test SOURCES ${dir}/loadgen_test.cpp
      LIBS vantrell_load_support vantrell_test_service LABELS load TIMEOUT 300)
    add_dependencies(loadgen_test VantrellService Sundrel vantrell-loadgen)
  endif()
  # A configuration save that cannot be written (a full file system, a file size limit).
  if(TARGET VantrellService AND TARGET vantrell_test_service AND EXISTS ${dir}/conf_save_fault_test.cpp)
    vantrell_add_test(conf_save_fault_test SOURCES ${dir}/conf_save_fault_test.cpp
      LIBS vantrell_load_support vantrell_test_service LABELS load TIMEOUT 120)
    add_dependencies(conf_save_fault_test VantrellService Sundrel)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vantrell_add_load_tests)
