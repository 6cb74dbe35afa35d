# End-to-end tests of the engine's full feature phase (owner: engine-conn), on the in-process fixture and
# the raw-PDU test initiator of e2e.cmake.
if(TARGET vantrell_e2e_fixture)
  vantrell_add_test(e2e_datapath SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/datapath_test.cpp
    LIBS vantrell_e2e_fixture vantrell_test_initiator LABELS e2e)
  add_dependencies(e2e_datapath Sundrel)
endif()
