# qiv_add_gtest(<name>
#   SOURCES <files...>
#   LIBS <targets...>
#   LABELS <unit|gl|net|web|usb ...>
#   [SANITIZE address thread ...]   also run this test in those sanitizer builds
#   [SERIAL]                        never run beside other tests
#   [TIMEOUT <seconds>]
#   [QIV_MAIN]                      link the shared main (scenario re-exec support)
# )
include(GoogleTest)
find_package(GTest REQUIRED)

set_property(GLOBAL PROPERTY QIV_SANITIZER_TESTS "")

function(qiv_add_gtest name)
  cmake_parse_arguments(T "SERIAL;QIV_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;SANITIZE" ${ARGN})
  if(QIV_SANITIZE)
    # A sanitizer build holds only the tests that ask for that sanitizer.
    # The address pass includes the undefined-behaviour checks, so a test that
    # runs under address also runs in a build with undefined alone.
    if("address" IN_LIST T_SANITIZE)
      list(APPEND T_SANITIZE undefined)
    endif()
    list(FIND T_SANITIZE "${QIV_SANITIZE}" _idx)
    if(_idx EQUAL -1)
      return()
    endif()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(QIV_SANITIZE STREQUAL "address")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/KeepModulesLoaded.cpp)
    target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=dlclose)
  endif()
  if(T_QIV_MAIN)
    target_link_libraries(${name} PRIVATE qiv_testing_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(_props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${_props})
  set_property(GLOBAL APPEND PROPERTY QIV_SANITIZER_TESTS ${name})
endfunction()

# One target that builds every test of the current sanitizer build.
function(qiv_finish_sanitizer_targets)
  get_property(_tests GLOBAL PROPERTY QIV_SANITIZER_TESTS)
  add_custom_target(qiv_all_tests)
  if(_tests)
    add_dependencies(qiv_all_tests ${_tests})
  endif()
endfunction()
