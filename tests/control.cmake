# End-to-end tests of the control protocol, its commands and the service's start-up and stop, against
# the real VantrellService. Owner: control.
if(TARGET VantrellService)
  foreach(_n protocol commands startup)
    vantrell_add_test(e2e_control_${_n}
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/control/${_n}_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/control/control_support.cpp
      LIBS vantrell_test_service vantrell_test_initiator
      LABELS e2e TIMEOUT 240)
    target_include_directories(e2e_control_${_n} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/control)
    add_dependencies(e2e_control_${_n} VantrellService Sundrel)
  endforeach()

  # The README's walkthrough on the configuration `make run` uses (README.md, conf/ and scripts/run are
  # read from the source tree, so the test follows them).
  vantrell_add_test(e2e_control_readme
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/control/readme_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/control/control_support.cpp
    LIBS vantrell_test_service
    LABELS e2e TIMEOUT 240)
  target_include_directories(e2e_control_readme PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/control)
  target_compile_definitions(e2e_control_readme PRIVATE VANTRELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(e2e_control_readme VantrellService Sundrel Pellmar Caskell tamrick)
endif()
