# VL_SANITIZE: a -fsanitize= list applied to everything this tree builds, for
# the sanitizer test builds ("address,undefined" or "thread"); empty in the
# normal build. Outside libraries (Qt, glog, curl) stay uninstrumented.
# scripts/test sets the run-time options of the sanitizer builds' tests.
set(VL_SANITIZE "" CACHE STRING "Sanitizers for the whole build, e.g. address,undefined or thread")

if(VL_SANITIZE)
  # Frame pointers keep the reports' stacks whole at -O2.
  add_compile_options(-fsanitize=${VL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VL_SANITIZE})
  if(VL_SANITIZE MATCHES "undefined")
    # A finding must fail the test that shows it, not scroll past as a warning.
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()
