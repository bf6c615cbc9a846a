# Helpers that give every target of ours the same warnings and conventions.

# vl_warnings(target): our warning set, on our own sources only.
function(vl_warnings target)
  target_compile_options(${target} PRIVATE ${VL_WARNINGS})
endfunction()

# Tests are scheduled in quarters of a core: scripts/test gives ctest
# VL_TEST_SLOTS_PER_CORE slots per core, and each test takes the quarters it
# keeps busy (its PROCESSORS): a whole core by default, one quarter for tests
# that mostly wait (on a peer, a child process, a timer, a sound server), so
# the waits of several tests overlap. Every test names its PROCESSORS:
# ctest's default of one would let four busy tests share a core.
set(VL_TEST_SLOTS_PER_CORE 4 CACHE INTERNAL "ctest slots per core (scripts/test)")

# vl_test_batches(name out sources...): the test files of a program share most
# of their headers (GoogleTest, Qt, the area's own), so they compile eight at a
# time as one unit and each header is read once per batch; this measures
# faster than a precompiled header. Sets `out` to the batch files and the
# sources that stay on their own: files that are not C++ and files that
# AUTOMOC must find among the target's sources (a Q_OBJECT class, a .moc
# include).
# CMake's own unity build names each file by its absolute path, which differs
# between checkouts and so misses the ccache of another clone; a batch here
# names its files relative to itself.
function(vl_test_batches name out)
  set(batches "")
  set(alone "")
  set(files "")
  foreach(source ${ARGN})
    get_filename_component(path ${source} ABSOLUTE)
    set(qobject "")
    if(source MATCHES "\\.cpp$")
      file(STRINGS ${path} qobject REGEX "Q_OBJECT|Q_GADGET|\\.moc\"" LIMIT_COUNT 1)
    endif()
    if(source MATCHES "\\.cpp$" AND NOT qobject)
      list(APPEND files ${path})
    else()
      list(APPEND alone ${source})
    endif()
  endforeach()
  set(text "")
  set(count 0)
  list(LENGTH files total)
  foreach(path ${files})
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_BINARY_DIR} ${path})
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR batch_end "${count} % 8")
    if(batch_end EQUAL 0 OR count EQUAL total)
      list(LENGTH batches index)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cpp)
      # Rewritten only when its text changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
      list(APPEND batches ${batch})
      set(text "")
    endif()
  endforeach()
  set(${out} ${batches} ${alone} PARENT_SCOPE)
endfunction()

# Runs a program on an X server of its own, which picks a free display
# itself: `${VL_XVFB_TEST} <screen WxHxD> [Xvfb arguments] -- <program> ...`.
# xvfb-run -a can give two programs started together the same display.
find_program(XVFB_SERVER Xvfb REQUIRED)
set(VL_XVFB_TEST ${CMAKE_CURRENT_LIST_DIR}/../tests/support/xvfb-test)

# vl_add_gtest(name SOURCES ... [LIBS ...] [QT [APP]] [XVFB] [SCREEN WxHxD] [CPU n] [COST s] [ENV k=v ...]
#              [LABELS label ...])
# One GoogleTest executable per area. QT links the shared main that creates a
# QApplication on the offscreen platform; without it the plain shared main runs.
# APP (with QT): the main that makes the QApplication with the program's own
# Qt settings from main's start-up (app_startup), for tests that run the client
# as the program does on a real X server.
# XVFB runs the executable on an X server of its own (tests/support/xvfb-test)
# for tests that need a real X server,
# whose screen is 1280x720x24 unless SCREEN names another (a window is grabbed
# only where it lies on the screen).
# CPU n: the quarters of a core its tests keep busy, as measured (CPU time
# over wall time, rounded up); without it a whole core.
# COST s: the seconds the program takes when a sanitizer build runs it whole,
# for the longest ones, so ctest starts them first even before it has
# timings of its own (one started last would run alone at the end).
# LABELS: ctest labels for every test of the program (`ctest -L timing`). The
# label "timing" marks programs whose outcome rests on timing or chance (real
# links and relays, whole-client roads, sound devices, X servers, timers
# against a stand-in); scripts/stress runs them over and over on loaded
# cores. Every XVFB program carries it: a real X server and its clients race
# on every map, focus and grab. gtest_discover_tests passes each property
# value through whole, as for ENV, so the normal build takes one label.
function(vl_add_gtest name)
  cmake_parse_arguments(T "QT;XVFB;APP" "CPU;COST;SCREEN" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  set(labels ${T_LABELS})
  if(T_XVFB)
    list(APPEND labels timing)
  endif()
  list(REMOVE_DUPLICATES labels)
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "vl_add_gtest(${name}): one label at most (${labels}); "
      "gtest_discover_tests would split a list of them")
  endif()
  set(label_properties "")
  if(labels)
    set(label_properties LABELS ${labels})
  endif()
  set(slots ${VL_TEST_SLOTS_PER_CORE})
  if(T_CPU)
    set(slots ${T_CPU})
  endif()
  vl_test_batches(${name} batches ${T_SOURCES})
  add_executable(${name} ${batches})
  vl_warnings(${name})
  # The program's own code (cases, fixtures, GoogleTest's expansions) at -O1:
  # a test batch takes about a quarter less time to compile than at -O2, and
  # test programs are most of the build. The code under test is in our
  # libraries, built as shipped; only what the test files themselves expand
  # is optimised less. Appended after the configuration's -O2, so it wins.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  if(T_QT AND T_APP)
    target_link_libraries(${name} PRIVATE vltest_app_qt_main)
  elseif(T_QT)
    target_link_libraries(${name} PRIVATE vltest_qt_main)
  else()
    target_link_libraries(${name} PRIVATE vltest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  # g++ takes a batch's files for headers and would warn of every test fixture
  # in an anonymous namespace.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  # The shared test mains set the offscreen Qt platform and SDL's dummy
  # drivers; ENV adds one more variable (gtest_discover_tests passes a single
  # ENVIRONMENT value through whole, not a list).
  if(VL_RECEIVE_PATH_BUILD AND NOT name IN_LIST VL_RECEIVE_PATH_TESTS)
    # Built on request only; the normal build runs it.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(T_XVFB)
    # Discovery and every run go through VL_XVFB_TEST, each with an X
    # server of its own.
    set(screen 1280x720x24)
    if(T_SCREEN)
      set(screen ${T_SCREEN})
    endif()
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${VL_XVFB_TEST} ${screen} --)
  endif()
  if(VL_SANITIZE)
    # Under a sanitizer each process pays a second or more of its own (the
    # runtime's set-up, the leak scan and symbolising at exit), which one
    # process per test case multiplies by the number of cases: the program
    # runs whole as one ctest entry, and its output names any failed case.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800 PROCESSORS ${slots} ${label_properties})
    if(T_COST)
      set_tests_properties(${name} PROPERTIES COST ${T_COST})
    endif()
    set(env ${T_ENV})
    if(T_XVFB AND VL_SANITIZE MATCHES "address")
      # These programs draw with Mesa's llvmpipe, which registers the unwind
      # tables of the code it compiles at run time; libgcc then allocates
      # under its unwinder lock, and with the slow unwinder on every malloc
      # the allocation unwinds again and waits on that lock for good. They
      # run on xcb, so the offscreen plugin's leaks that need the slow
      # unwinder (tests/sanitizers/lsan.supp) never arise there.
      list(APPEND env "ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=1")
    endif()
    if(T_XVFB)
      # Two minutes short of the time-out: a hung program leaves its stacks.
      list(APPEND env "XVFB_TEST_STACKS_AFTER=1680")
    endif()
    if(env)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
  # Otherwise one ctest entry per test case. The cases are listed when ctest
  # starts, not after each link, so building runs no test program.
  elseif(T_ENV)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${T_ENV}" PROCESSORS ${slots} ${label_properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES PROCESSORS ${slots} ${label_properties})
  endif()
endfunction()

# vl_add_benchmark(name [OWN_MAIN] SOURCES ... [LIBS ...])  OWN_MAIN: the sources define main()
# Builds a Google Benchmark program and registers a brief smoke run with ctest
# (label "bench"); timings are read by people, never asserted.
function(vl_add_benchmark name)
  cmake_parse_arguments(B "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  vl_warnings(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  if(NOT B_OWN_MAIN)
    target_link_libraries(${name} PRIVATE benchmark::benchmark_main)
  endif()
  # bench/ is on the include path for support/smoke.h, which shrinks fixed
  # iteration counts in the smoke run.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  add_test(NAME ${name}.smoke COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name}.smoke PROPERTIES LABELS bench TIMEOUT 300 PROCESSORS ${VL_TEST_SLOTS_PER_CORE}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;SDL_VIDEODRIVER=dummy;SDL_AUDIODRIVER=dummy;VL_BENCH_SMOKE=1")
endfunction()

# vl_add_area_folders(): adds every subfolder of the current folder that has a
# CMakeLists.txt, except the areas named in VL_SKIP_AREAS. An area joins the
# build once its code lands.
function(vl_add_area_folders)
  file(GLOB area_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${area_lists})
    get_filename_component(dir ${list} DIRECTORY)
    get_filename_component(area ${dir} NAME)
    if(NOT area IN_LIST VL_SKIP_AREAS)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# vl_library_interface(target): compiles a shared library's code so that only
# what its export macro marks is visible. g++ also marks some inline statics as
# unique symbols, and a library holding one can never be unloaded; hosts of our
# libraries expect dlclose to stop their threads and unmap them. The flag is
# g++'s own (clang makes no unique symbols and rejects it).
function(vl_library_interface target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
endfunction()

# vl_version_script(target map): links a shared library with a version script,
# so its dynamic symbol table holds only what the script names; relinks when
# the script changes.
function(vl_version_script target map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# $<LINK_LIBRARY:VL_AS_NEEDED,lib>: links a shared library only into programs
# that use one of its symbols (the feature is read in the consumer's folder,
# so it is defined here, at the top).
set(CMAKE_LINK_LIBRARY_USING_VL_AS_NEEDED
  "LINKER:--push-state,--as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_VL_AS_NEEDED_SUPPORTED TRUE)
