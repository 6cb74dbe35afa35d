# Engine part owned by passthrough: pass-through devices on SG_IO and their discovery.
if(TARGET vantrell_core AND TARGET vantrell_platform_scsi AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/loginlog.cpp
   AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/engine_conn.cmake)
  list(APPEND VANTRELL_ENGINE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sptidevice.cpp)
  list(APPEND VANTRELL_ENGINE_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/sptidevice_test.cpp)
  list(APPEND VANTRELL_ENGINE_LIBS vantrell_platform_scsi)
endif()
