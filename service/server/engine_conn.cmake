# Engine part owned by engine-conn: connection state machine and threads, PDU header, tasks, task list,
# sessions, SCSI data path, NOP / logout / task management / SNACK / reject.
# The two engine parts call each other, so both come in together.
if(TARGET vantrell_core AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/loginlog.cpp)
  set(_ec ${CMAKE_CURRENT_LIST_DIR})
  list(APPEND VANTRELL_ENGINE_SOURCES
    ${_ec}/connstate.cpp ${_ec}/connection.cpp ${_ec}/socketsend.cpp ${_ec}/task.cpp ${_ec}/tasklist.cpp
    ${_ec}/session.cpp ${_ec}/scsicmd.cpp ${_ec}/requests.cpp ${_ec}/enginepriv.cpp)
  list(APPEND VANTRELL_ENGINE_TESTS
    ${_ec}/tests/connstate_test.cpp ${_ec}/tests/bhs_test.cpp ${_ec}/tests/socketsend_test.cpp
    ${_ec}/tests/tasklist_test.cpp ${_ec}/tests/datain_test.cpp
    ${_ec}/tests/connection_test.cpp ${_ec}/tests/exec_test.cpp)
  # platform/faults.h: the connection and session threads run their loops under a fault frame.
  list(APPEND VANTRELL_ENGINE_LIBS vantrell_core vantrell_platform_service)
endif()
