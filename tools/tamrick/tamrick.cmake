# tamrick: the image file creation tool.
add_library(tamrick_core STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tamrick.cpp)
target_include_directories(tamrick_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_executable(tamrick ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(tamrick PRIVATE tamrick_core)

vantrell_add_test(tamrick_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tamrick_test.cpp
  LIBS tamrick_core)
add_dependencies(tamrick_test tamrick)
target_compile_definitions(tamrick_test PRIVATE VANTRELL_BIN_DIR="${VANTRELL_BIN_DIR}")

# End to end with the service and the Pellmar plug-in (built once the service exists).
if(TARGET VantrellService)
  vantrell_add_test(image_disk_e2e_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/image_disk_e2e_test.cpp
    LIBS vantrell_test_service vantrell_test_iscsi iscsi
    LABELS e2e
    TIMEOUT 600)
  add_dependencies(image_disk_e2e_test VantrellService Pellmar tamrick)
endif()
