# End-to-end tests of the console's model and control client against the real VantrellService
# (configured after the test-support fragments, hence deferred).
function(console_client_add_service_test)
  if(TARGET VantrellService AND TARGET vantrell_test_service AND TARGET vantrell_test_iscsi AND TARGET console_client)
    vantrell_add_test(e2e_console_client
      SOURCES ${PROJECT_SOURCE_DIR}/tests/console_client/console_service_test.cpp
      LIBS console_client console_model console_test_support vantrell_test_service vantrell_test_iscsi iscsi
      LABELS e2e TIMEOUT 240)
    add_dependencies(e2e_console_client VantrellService Sundrel Pellmar)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL console_client_add_service_test)
