# Small helpers so that each module directory stays a few lines long.
#
#   gateway_library(NAME SOURCES a.cpp b.cpp DEPS other_lib Boost::json)
#   gateway_test(NAME LABEL unit|integration|e2e SOURCES x_test.cpp DEPS lib)
#
# Libraries are static, named as given, and export the src/ root as their
# include directory, so headers are included as "zxbase/mysql/mysql.h".

# GCC 12 reports a false -Wmismatched-new-delete on every optimised Asio
# coroutine frame (operator new and delete of the frame are a matched pair).
function(gateway_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-mismatched-new-delete)
endfunction()

function(gateway_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  gateway_warnings(${name})
endfunction()

function(gateway_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  gateway_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "GATEWAY_BINARY=$<TARGET_FILE:gateway>;GATEWAY_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
