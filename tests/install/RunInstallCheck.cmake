# cmake -P script run by the install_consumer test; see CMakeLists.txt beside it.
function(run_step description)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${description} failed (${result}):\n${output}")
  endif()
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${KIV_PREFIX} ${CONSUMER_BINARY_DIR})

run_step("installing the build" ${CMAKE_COMMAND} --install ${KIV_BUILD_DIR} --prefix ${KIV_PREFIX})

foreach(header kiv/Version kiv/VersionConfig kiv/GraphicsContext kiv/Object Ravel/Mutex kivUtil/Version)
  if(NOT EXISTS ${KIV_PREFIX}/include/${header})
    message(FATAL_ERROR "installed tree lacks include/${header}")
  endif()
endforeach()
foreach(file kivUtilConfig.cmake kivUtilConfigVersion.cmake kivTargets.cmake kivUtilTargets.cmake)
  # The library folder may be lib, lib64 or lib/<arch>.
  file(GLOB_RECURSE found ${KIV_PREFIX}/*/${file})
  if(NOT found)
    message(FATAL_ERROR "installed tree lacks ${file}")
  endif()
endforeach()

set(flags "")
if(KIV_SANITIZE)
  # The installed libraries are instrumented; the consumer must link the same runtime.
  set(flags "-fsanitize=${KIV_SANITIZE}")
endif()

run_step("configuring the consumer"
  ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${CONSUMER_BINARY_DIR}
    -DCMAKE_PREFIX_PATH=${KIV_PREFIX}
    -DCMAKE_CXX_COMPILER=${KIV_CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=${KIV_BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
    -DKIV_EXPECTED_VERSION=${KIV_EXPECTED_VERSION})
run_step("building the consumer" ${CMAKE_COMMAND} --build ${CONSUMER_BINARY_DIR})

run_step("running the consumer" ${CONSUMER_BINARY_DIR}/kiv_install_consumer)
message(STATUS "${step_output}")
if(NOT step_output MATCHES "Tarnwick Util \\(Utility\\) Library ${KIV_EXPECTED_VERSION}")
  message(FATAL_ERROR "unexpected consumer output:\n${step_output}")
endif()

# The pkg-config files must resolve too (they require gl and glu).
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc_files ${KIV_PREFIX}/kivUtil.pc)
  if(NOT pc_files)
    message(FATAL_ERROR "installed tree lacks kivUtil.pc")
  endif()
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run_step("pkg-config kivUtil" ${PKG_CONFIG} --print-errors --cflags --libs kivUtil)
  if(NOT step_output MATCHES "-lkivUtil" OR NOT step_output MATCHES "-lkiv")
    message(FATAL_ERROR "pkg-config kivUtil gives unexpected flags: ${step_output}")
  endif()
endif()
