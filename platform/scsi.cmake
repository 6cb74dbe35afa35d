# vantrell_platform_scsi: SCSI pass-through on SG_IO, the SCSI address, INQUIRY texts, block-queue limits
# and the disk-in-use test behind an injectable system-call boundary, with the fake SCSI device of the
# tests (and of the service under end-to-end tests, VANTRELL_SCSI_FAKE). Owner: passthrough.
add_library(vantrell_platform_scsi STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scsi_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scsi_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/scsi_fake.cpp)
target_include_directories(vantrell_platform_scsi PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrell_platform_scsi PUBLIC Threads::Threads)
vantrell_add_test(platform_scsi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/scsi_test.cpp LIBS vantrell_platform_scsi)
