# console_reply_fuzzer: the console's reply parser on any bytes from a service, split anywhere.
if(TARGET console_client)
  vantrell_add_fuzzer(console_reply_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_reply_fuzzer.cpp
    LIBS console_client console_model)
endif()
