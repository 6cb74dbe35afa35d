# End-to-end tests of the engine in this process (owner: engine-login): the test initiator and libiscsi's
# tools against RAM disks of Sundrel.so served on 127.0.0.1.
get_property(_engine_login GLOBAL PROPERTY VANTRELL_ENGINE_WHOLE)
if(_engine_login AND TARGET vantrell_engine AND TARGET Sundrel)
  add_library(vantrell_e2e_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e/inprocess_target.cpp
    ${CMAKE_CURRENT_LIST_DIR}/e2e/thread_count.cpp)
  target_include_directories(vantrell_e2e_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/e2e)
  target_link_libraries(vantrell_e2e_fixture PUBLIC vantrell_engine)
  vantrell_add_test(e2e_login SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/login_test.cpp
    LIBS vantrell_e2e_fixture vantrell_test_initiator LABELS e2e)
  add_dependencies(e2e_login Sundrel)
endif()
