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

# The pkg-config files must resolve from wherever the prefix is, and a program built with
# nothing but their flags must build and run.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed for the install check")
endif()
file(GLOB_RECURSE pc_files ${KIV_PREFIX}/kivUtil.pc)
if(NOT pc_files)
  message(FATAL_ERROR "installed tree lacks kivUtil.pc")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run_step("pkg-config kivUtil" ${PKG_CONFIG} --print-errors --cflags --libs kivUtil)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run_step("pkg-config libdir" ${PKG_CONFIG} --variable=libdir kivUtil)
string(STRIP "${step_output}" pc_libdir)
if(NOT EXISTS ${pc_libdir}/libkivUtil.so)
  message(FATAL_ERROR "pkg-config's libdir ${pc_libdir} holds no libkivUtil.so")
endif()
set(pc_consumer ${CONSUMER_BINARY_DIR}/kiv_pkgconfig_consumer)
separate_arguments(sanitize_flags UNIX_COMMAND "${flags}")
run_step("building the pkg-config consumer"
  ${KIV_CXX_COMPILER} -std=c++17 ${sanitize_flags} ${CONSUMER_SOURCE_DIR}/main.cpp -o ${pc_consumer}
    ${pc_flags} -Wl,-rpath,${pc_libdir})
run_step("running the pkg-config consumer" ${pc_consumer})
if(NOT step_output MATCHES "Tarnwick Util \\(Utility\\) Library ${KIV_EXPECTED_VERSION}")
  message(FATAL_ERROR "unexpected pkg-config consumer output:\n${step_output}")
endif()

# The installed tool runs from the prefix without the dynamic linker being told about it.
if(KIV_WITH_TOOL)
  run_step("running the installed kivutil info" ${KIV_PREFIX}/bin/kivutil info)
  if(NOT step_output MATCHES "GL_VERSION: [^\n]*Compatibility Profile")
    message(FATAL_ERROR "unexpected output of the installed kivutil info:\n${step_output}")
  endif()
endif()
