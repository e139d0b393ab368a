# Sanitizer flags. KIV_SANITIZE instruments the libraries, the tool and, by default, the test
# and fuzz programs. Those programs are mostly generated test code (one function per test, per
# assertion), whose undefined-behaviour instrumentation costs more compile time than it checks:
# KIV_TEST_SANITIZE=address keeps AddressSanitizer on them while the libraries they test keep
# the full set. Programs still link with KIV_SANITIZE, so every runtime the libraries need is in.
if(KIV_SANITIZE)
  add_compile_options(-fsanitize=${KIV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KIV_SANITIZE})
endif()

# Called first in the test and fuzz folders: their targets (and those of subfolders) take the
# test-code sanitizers and options instead.
macro(kiv_use_test_code_flags)
  if(KIV_SANITIZE AND KIV_TEST_SANITIZE AND NOT KIV_TEST_SANITIZE STREQUAL KIV_SANITIZE)
    get_directory_property(_kiv_opts COMPILE_OPTIONS)
    list(TRANSFORM _kiv_opts REPLACE "^-fsanitize=.*$" "-fsanitize=${KIV_TEST_SANITIZE}")
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_kiv_opts}")
  endif()
  if(KIV_TEST_COMPILE_OPTIONS)
    separate_arguments(_kiv_test_opts UNIX_COMMAND "${KIV_TEST_COMPILE_OPTIONS}")
    add_compile_options(${_kiv_test_opts})
  endif()
endmacro()
