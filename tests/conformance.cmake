# Conformance: iscsi-test-cu against the real service (RAM disk, image-file disk, virtual DVD).
if(TARGET VantrellService)
  vantrell_add_test(conformance_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/conformance/conformance_test.cpp
    LIBS vantrell_test_service
    LABELS conformance TIMEOUT 900)
  target_compile_definitions(conformance_test PRIVATE
    VANTRELL_CONFORMANCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/conformance")
  add_dependencies(conformance_test VantrellService Sundrel Pellmar Caskell)
endif()
