# End-to-end tests of every device kind through the service program: the first contact of an initiator
# and large reads and writes (configured after the test-support fragments, hence deferred).
function(devices_add_service_test)
  if(TARGET VantrellService AND TARGET vantrell_test_service AND TARGET vantrell_test_iscsi)
    vantrell_add_test(e2e_device_kinds SOURCES ${PROJECT_SOURCE_DIR}/tests/devices/device_kinds_test.cpp
      LIBS vantrell_test_service vantrell_test_iscsi iscsi LABELS e2e TIMEOUT 300)
    add_dependencies(e2e_device_kinds VantrellService Sundrel Pellmar Caskell)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL devices_add_service_test)
