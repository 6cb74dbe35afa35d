# The console's dialogs in this process under an X server of their own (Xvfb), against the fake
# service of the client's tests.
if(TARGET console_app AND TARGET console_dialogs)
  vantrell_add_test(console_wait_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console/gui_test_main.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console_dialogs/toolkit_event_loop_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/console_dialogs/wait_dialog_test.cpp
    LIBS console_dialogs console_app console_test_fixture console_test_support LABELS console)
  foreach(_pack console_pack_0409)
    if(TARGET ${_pack})
      add_dependencies(console_wait_test ${_pack})
    endif()
  endforeach()
endif()
