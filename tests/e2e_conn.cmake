# End-to-end tests of the engine's full feature phase (owner: engine-conn), on the in-process fixture and
# the raw-PDU test initiator of e2e.cmake.
if(TARGET vantrell_e2e_fixture)
  vantrell_add_test(e2e_datapath SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/datapath_test.cpp
    LIBS vantrell_e2e_fixture vantrell_test_initiator LABELS e2e)
  add_dependencies(e2e_datapath Sundrel)
endif()

# Conformance: libiscsi's iscsi-test-cu families against a RAM disk served in this process, with the
# explained expected-failure list conformance/expected.txt.
find_program(ISCSI_TEST_CU iscsi-test-cu)
if(TARGET vantrell_e2e_fixture AND ISCSI_TEST_CU)
  vantrell_add_test(conformance_libiscsi SOURCES ${CMAKE_CURRENT_LIST_DIR}/conformance/conformance_test.cpp
    LIBS vantrell_e2e_fixture vantrell_test_initiator LABELS e2e TIMEOUT 300)
  target_compile_definitions(conformance_libiscsi PRIVATE
    VANTRELL_CONFORMANCE_EXPECTED="${CMAKE_CURRENT_LIST_DIR}/conformance/expected.txt")
  add_dependencies(conformance_libiscsi Sundrel)
endif()
