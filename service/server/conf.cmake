# Configuration language, document and variables (needs the core types).
if(TARGET vantrell_core)
add_library(vantrell_conf STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/conftokenizer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/confelement.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/confdocument.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/conffile.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/confhandlers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/confvariables.cpp
)
target_include_directories(vantrell_conf PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vantrell_conf PUBLIC vantrell_core)

foreach(_t conf_tokenizer_test conf_document_test conf_variables_test)
  vantrell_add_test(${_t} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/${_t}.cpp LIBS vantrell_conf)
endforeach()
endif()
