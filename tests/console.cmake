# The console's tests (owner: console app): the program's windows in this process and the real
# VantrellGUI, each under an X server of its own (Xvfb).
if(TARGET console_app)
  add_library(console_test_fixture STATIC
    ${CMAKE_CURRENT_LIST_DIR}/console/xvfb_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/console/console_fixture.cpp)
  target_include_directories(console_test_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/console)
  target_link_libraries(console_test_fixture PUBLIC vantrell_test_service GTest::gtest)

  vantrell_add_test(console_app_unit_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console/appcommandlineinfo_test.cpp
    LIBS console_app)

  # Its own main starts Xvfb and the toolkit before the tests.
  vantrell_add_test(console_gui_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console/gui_test_main.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console/options_sheet_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console/about_frame_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console/desktop_opener_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console/instance_guard_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console/quit_signals_test.cpp
    LIBS console_app console_test_fixture LABELS console)

  vantrell_add_test(console_program_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console/program_test.cpp
    LIBS console_test_fixture LABELS console TIMEOUT 180)
  add_dependencies(console_program_test VantrellGUI)
  foreach(_pack console_pack_0409)
    if(TARGET ${_pack})
      add_dependencies(console_gui_test ${_pack})
      add_dependencies(console_program_test ${_pack})
    endif()
  endforeach()
endif()
