# End-to-end tests of pass-through devices (owner: passthrough): fake SCSI devices behind the boundary,
# exported by the engine in the test process, and (once the service exists) by VantrellService with
# VANTRELL_SCSI_FAKE pointing at a device description.
if(TARGET vantrell_e2e_fixture AND TARGET vantrell_platform_scsi)
  vantrell_add_test(e2e_spti_inprocess SOURCES ${CMAKE_CURRENT_LIST_DIR}/passthrough/spti_inprocess_test.cpp
    LIBS vantrell_e2e_fixture vantrell_test_iscsi iscsi LABELS e2e)
endif()

# Through the service program (configured after this folder's fragments, hence deferred).
function(passthrough_add_service_test)
  if(TARGET VantrellService AND TARGET vantrell_test_service)
    vantrell_add_test(e2e_spti_service SOURCES ${PROJECT_SOURCE_DIR}/tests/passthrough/spti_service_test.cpp
      LIBS vantrell_test_service vantrell_test_iscsi iscsi LABELS e2e TIMEOUT 300)
    add_dependencies(e2e_spti_service VantrellService)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL passthrough_add_service_test)
