# End-to-end tests of the service's defences against other local users, password guessing and
# connections that never log in, against the real VantrellService. Owner: security.
if(TARGET VantrellService AND TARGET vantrell_e2e_fixture)
  add_library(vantrell_test_security STATIC ${CMAKE_CURRENT_SOURCE_DIR}/security/security_support.cpp)
  target_include_directories(vantrell_test_security PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/security)
  target_link_libraries(vantrell_test_security PUBLIC vantrell_test_service)
  foreach(_n logon idle_connections)
    vantrell_add_test(e2e_security_${_n}
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/security/${_n}_test.cpp
      LIBS vantrell_test_security vantrell_e2e_fixture
      LABELS e2e TIMEOUT 240)
    add_dependencies(e2e_security_${_n} VantrellService Sundrel)
  endforeach()
endif()
