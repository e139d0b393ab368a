# kiv_add_test(<name> SOURCES <files...> [LIBS <targets...>] [GL])
# One GoogleTest binary per call, registered with ctest as a single test. GL tests link the
# shared test support (one headless context per binary, Mesa shader cache in the build tree).
set(KIV_MESA_SHADER_CACHE ${PROJECT_BINARY_DIR}/mesa-shader-cache)
file(MAKE_DIRECTORY ${KIV_MESA_SHADER_CACHE})

function(kiv_add_test name)
  cmake_parse_arguments(ARG "GL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kiv::kiv kivUtil::kivUtil GTest::gtest ${ARG_LIBS})
  if(ARG_GL)
    target_link_libraries(${name} PRIVATE kiv_test_gl_main)
  else()
    target_link_libraries(${name} PRIVATE kiv_test_main)
  endif()
  kiv_set_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "MESA_SHADER_CACHE_DIR=${KIV_MESA_SHADER_CACHE};KIV_NOTIFY_LEVEL=NOTICE"
    TIMEOUT 600)
  # Under ThreadSanitizer the driver's own thread handling is suppressed; any other report
  # fails the test.
  if(KIV_SANITIZE MATCHES "thread")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan-suppressions.txt:halt_on_error=1:second_deadlock_stack=1")
  endif()
endfunction()
