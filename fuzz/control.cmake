# control_fuzzer: the control protocol's line editor and every command behind it, on a connection of a
# server in this process (fake pass-through devices, a temporary folder for the configuration).
if(TARGET vantrell_control AND TARGET vantrell_platform_scsi)
  vantrell_add_fuzzer(control_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_fuzzer.cpp
    LIBS vantrell_control vantrell_platform_scsi)
endif()
