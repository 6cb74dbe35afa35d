# End-to-end tests of pass-through devices (owner: passthrough): fake SCSI devices behind the boundary,
# exported by the engine in the test process, and (once the service exists) by VantrellService with
# VANTRELL_SCSI_FAKE pointing at a device description.
if(TARGET vantrell_e2e_fixture AND TARGET vantrell_platform_scsi)
  vantrell_add_test(e2e_spti_inprocess SOURCES ${CMAKE_CURRENT_LIST_DIR}/passthrough/spti_inprocess_test.cpp
    LIBS vantrell_e2e_fixture iscsi LABELS e2e)
endif()
