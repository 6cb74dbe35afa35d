# Engine part owned by engine-login: server, login keys, login/text, targets, devices, plug-in host, CHAP.
if(TARGET vantrell_core AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/loginlog.cpp)
  set(_el ${CMAKE_CURRENT_LIST_DIR})
  list(APPEND VANTRELL_ENGINE_SOURCES
    ${_el}/server.cpp ${_el}/keys.cpp ${_el}/login.cpp ${_el}/target.cpp ${_el}/device.cpp
    ${_el}/sscdevice.cpp ${_el}/plugin.cpp ${_el}/chap.cpp ${_el}/loginlog.cpp)
  list(APPEND VANTRELL_ENGINE_TESTS ${_el}/tests/keys_test.cpp ${_el}/tests/chap_test.cpp)
  list(APPEND VANTRELL_ENGINE_LIBS vantrell_core vantrell_ssc_interface vantrell_platform_crypto)
endif()

# Tests that need the whole engine (connections, tasks, sessions) to link.
if(TARGET vantrell_core AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/loginlog.cpp AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/engine_conn.cmake)
  set_property(GLOBAL PROPERTY VANTRELL_ENGINE_WHOLE ON)
  set(_el ${CMAKE_CURRENT_LIST_DIR})
  list(APPEND VANTRELL_ENGINE_TESTS ${_el}/tests/device_test.cpp ${_el}/tests/target_test.cpp
    ${_el}/tests/server_test.cpp)

  # Test plug-ins beside the test programs (not in the program folder): all nine exports, no Dispatch, six only.
  foreach(_v FakeSsc FakeSscNoDispatch FakeSscSix)
    vantrell_add_plugin(${_v} SOURCES ${_el}/tests/fakeplugin.cpp LIBS vantrell_ssc_interface)
    set_target_properties(${_v} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endforeach()
  target_compile_definitions(FakeSscNoDispatch PRIVATE FAKE_NO_DISPATCH)
  target_compile_definitions(FakeSscSix PRIVATE FAKE_SIX_ONLY)
  vantrell_add_test(engine_plugin SOURCES ${_el}/tests/plugin_test.cpp LIBS vantrell_engine)
  target_compile_definitions(engine_plugin PRIVATE FAKE_PLUGIN_DIR="${CMAKE_BINARY_DIR}/tests")
  add_dependencies(engine_plugin FakeSsc FakeSscNoDispatch FakeSscSix)
endif()
