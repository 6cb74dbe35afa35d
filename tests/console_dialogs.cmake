# The console's dialogs in this process, under an X server of their own (Xvfb), on the US English pack.
# Each block is one test program.

if(TARGET console_dialogs AND TARGET console_test_fixture)
  vantrell_add_test(console_connection_dialogs_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console/gui_test_main.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console_dialogs/history_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console_dialogs/connection_dialogs_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console_dialogs/connection_settings_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console_dialogs/hyperlink_test.cpp
    LIBS console_dialogs console_app console_test_support console_test_fixture LABELS console)
  if(TARGET console_pack_0409)
    add_dependencies(console_connection_dialogs_test console_pack_0409)
  endif()

  # The wait dialogs and the toolkit's event loop, over a real connection against the fake service.
  vantrell_add_test(console_wait_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console/gui_test_main.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console_dialogs/toolkit_event_loop_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console_dialogs/wait_dialog_test.cpp
    LIBS console_dialogs console_app console_test_support console_test_fixture LABELS console)
  if(TARGET console_pack_0409)
    add_dependencies(console_wait_test console_pack_0409)
  endif()
endif()
