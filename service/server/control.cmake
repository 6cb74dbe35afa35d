# vantrell_control: the configuration commands, the control protocol server and its commands, and the
# service's start-up and stop sequence (ServiceApplication). Owner: control.
if(TARGET vantrell_engine AND TARGET vantrell_conf)
  set(_ct ${CMAKE_CURRENT_LIST_DIR})
  add_library(vantrell_control STATIC
    ${_ct}/runoptions.cpp
    ${_ct}/confcommands.cpp
    ${_ct}/telnetlistener.cpp
    ${_ct}/peeruser.cpp
    ${_ct}/logonthrottle.cpp
    ${_ct}/controllineeditor.cpp
    ${_ct}/controlconnection.cpp
    ${_ct}/commands.cpp
    ${_ct}/application.cpp)
  target_include_directories(vantrell_control PUBLIC ${_ct} ${PROJECT_SOURCE_DIR})
  target_link_libraries(vantrell_control PUBLIC vantrell_engine vantrell_conf vantrell_shell vantrell_core)
endif()

if(TARGET vantrell_control)
  vantrell_add_test(control_runoptions_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_runoptions_test.cpp LIBS vantrell_control)
  vantrell_add_test(control_reply_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_reply_test.cpp LIBS vantrell_control)
  vantrell_add_test(control_confcommands_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_confcommands_test.cpp LIBS vantrell_control)
  if(TARGET Sundrel)
    add_dependencies(control_confcommands_test Sundrel)
  endif()
endif()

if(TARGET vantrell_control)
  vantrell_add_test(control_set_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_set_test.cpp LIBS vantrell_control)
endif()

if(TARGET vantrell_control)
  vantrell_add_test(control_getlog_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_getlog_test.cpp LIBS vantrell_control)
endif()

if(TARGET vantrell_control)
  vantrell_add_test(control_listener_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_listener_test.cpp LIBS vantrell_control)
endif()

if(TARGET vantrell_control)
  vantrell_add_test(control_lineeditor_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_lineeditor_test.cpp LIBS vantrell_control)
  vantrell_add_test(control_peeruser_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_peeruser_test.cpp LIBS vantrell_control)
  vantrell_add_test(control_logonthrottle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_logonthrottle_test.cpp LIBS vantrell_control)
endif()
