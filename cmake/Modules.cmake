# Small helpers so that each module directory stays a few lines long.
#
#   gateway_library(NAME SOURCES a.cpp b.cpp DEPS other_lib Boost::json)
#   gateway_test(NAME LABEL unit|integration|e2e SOURCES x_test.cpp DEPS lib)
#
# Libraries are static, named as given, and export the src/ root as their
# include directory, so headers are included as "zxbase/mysql/mysql.h".

# Three false positives of GCC 12 at -O2/-O3 are turned off:
# -Wmismatched-new-delete on every Asio coroutine frame (its operator new and
# delete are a matched pair), -Wrestrict inside std::string's own inlined
# copies (GCC bug 105329) and -Wmaybe-uninitialized inside std::variant's
# inlined storage (GCC bug 105593 and relatives).
function(gateway_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete -Wno-restrict -Wno-maybe-uninitialized)
  endif()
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
                       ENVIRONMENT "GATEWAY_BINARY=$<TARGET_FILE:gateway>;GATEWAY_ADMIN=$<TARGET_FILE:gateway-admin>;GATEWAY_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
