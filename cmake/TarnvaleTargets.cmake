# Helpers shared by the layer libraries, their tests and the fuzz targets.

# One static library per layer. Sources are every .cpp of the layer's
# directory, so a new unit needs no edit here. Files named *_sse41.cpp,
# *_avx2.cpp, *_avx512.cpp, *_shani.cpp and *_sse4.cpp get the instruction-set
# flags of their extension; they are reached only through run-time selected
# slots.
function(tarnvale_layer_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;DEPS;EXCLUDE" ${ARGN})
  set(srcs ${ARG_SOURCES})
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  # Units of a shared directory that belong to a higher layer.
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # A layer with no units yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  foreach(src IN LISTS srcs)
    if(src MATCHES "_sse41\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    elseif(src MATCHES "_sse4\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    elseif(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx;-mavx2")
    elseif(src MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mavx512f")
    elseif(src MATCHES "_shani\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-msse4.1;-msha")
    endif()
  endforeach()
endfunction()

# One GoogleTest binary per test directory: test/<layer>/*.cpp -> test_<layer>.
# SOURCES adds shared units from test/lib.
function(tarnvale_unit_tests layer)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${layer} ${srcs} ${ARG_SOURCES}
    ${PROJECT_SOURCE_DIR}/test/lib/translation_hook.cpp
    ${PROJECT_SOURCE_DIR}/test/lib/crash_report_install.cpp)
  target_include_directories(test_${layer} PRIVATE ${PROJECT_SOURCE_DIR}/test)
  target_link_libraries(test_${layer} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Fixture files are read from the source tree: test/data (test/lib/data_file.h).
  target_compile_definitions(test_${layer} PRIVATE
    TARNVALE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/test/data")
  gtest_discover_tests(test_${layer} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  tarnvale_whole_binary(${layer} test_${layer})
endfunction()

# A test binary once more in one process, beside the one-test-per-process
# entries gtest_discover_tests makes: every test in a shuffled order, so a
# test that leans on what another left behind (or leaves state behind)
# fails here. The seed comes from the clock and gtest prints it; the order
# comes back with --gtest_shuffle --gtest_random_seed=N. ctest -L whole
# runs these alone. They are the longest entries, so a parallel run starts
# them first (COST). ENVIRONMENT is the test's.
function(tarnvale_whole_binary name target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  add_test(NAME whole.${name} COMMAND $<TARGET_FILE:${target}> --gtest_shuffle)
  tarnvale_whole_binary_properties(${name})
  if(ARG_ENVIRONMENT)
    set_tests_properties(whole.${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  set(sweep ${TARNVALE_SWEEP_DATES})
  while(sweep)
    list(POP_FRONT sweep when date)
    add_test(NAME dates.${when}.${name}
      COMMAND ${TARNVALE_ON_DATE} ${date} $<TARGET_FILE:${target}> --gtest_shuffle)
    tarnvale_date_sweep_properties(dates.${when}.${name} ENVIRONMENT ${ARG_ENVIRONMENT})
  endwhile()
endfunction()

# The properties of whole.<name>, for a whole run added by hand (one under a
# launcher whose arguments include an empty one, which a list would drop).
function(tarnvale_whole_binary_properties name)
  set_tests_properties(whole.${name} PROPERTIES LABELS whole TIMEOUT 1800 COST 1000)
endfunction()

# A COST above the other whole runs' for whole.<name> and its entries in the
# date sweep: a binary whose whole run takes minutes starts before the rest,
# so that it does not end a parallel run alone.
function(tarnvale_whole_binary_cost name cost)
  set(tests whole.${name})
  set(sweep ${TARNVALE_SWEEP_DATES})
  while(sweep)
    list(POP_FRONT sweep when date)
    list(APPEND tests dates.${when}.${name})
  endwhile()
  set_tests_properties(${tests} PROPERTIES COST ${cost})
endfunction()

# The date sweep (label "dates"): every whole run once more under
# libfaketime from each date of TARNVALE_SWEEP_DATES (pairs of a name and a
# local date-time), as dates.<name of the date>.<binary>, started by
# test/lib/on_date.py.in. The wall clock runs on from that date, and the
# processes a test starts share its offset; the monotonic clock stays real,
# so waits and time-outs keep their lengths. Empty (no sweep) under the
# sanitizers: their runtime must be the first library a program loads, and
# libfaketime would be loaded ahead of it.
if(NOT TARNVALE_SANITIZE AND NOT TARNVALE_TSAN)
  set(TARNVALE_SWEEP_DATES
    # A month's first minute after a short February.
    march_1st "2027-03-01 00:00:20"
    # A leap day's last minute, running into March.
    leap_day_end "2028-02-29 23:59:00"
    # A year's last minute, running into the next.
    year_end "2027-12-31 23:59:00")
endif()

# The properties of one entry of the sweep, for one added by hand as
# whole.faults is. ENVIRONMENT is the test's.
function(tarnvale_date_sweep_properties test)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  set_tests_properties(${test} PROPERTIES LABELS dates TIMEOUT 1800 COST 1000)
  if(ARG_ENVIRONMENT)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# A libFuzzer target: test/fuzz/<name>.cpp, built only with TARNVALE_FUZZ.
# test/lib/fuzz_init.cpp provides LLVMFuzzerInitialize for all of them.
function(tarnvale_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp
    ${PROJECT_SOURCE_DIR}/test/lib/translation_hook.cpp ${PROJECT_SOURCE_DIR}/test/lib/fuzz_init.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/test)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
endfunction()

# A layer's link boundary: SOURCES linked with PROBE_LIBS alone must stop at
# the link with each name of MISSING undefined (a compile error fails), one
# test per name: repo.<name>_link_boundary, with "_<missing name>" added when
# there are several. repo.<name>_link_control links the same sources with
# CONTROL_LIBS as well, so the program itself is known to be sound. The
# probes are only linked, never run.
function(tarnvale_link_boundary name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PROBE_LIBS;CONTROL_LIBS;MISSING" ${ARGN})
  add_executable(${name}_link_probe EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name}_link_probe PRIVATE ${ARG_PROBE_LIBS})
  add_executable(${name}_link_control EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name}_link_control PRIVATE ${ARG_PROBE_LIBS} ${ARG_CONTROL_LIBS})
  list(LENGTH ARG_MISSING missing_count)
  foreach(missing IN LISTS ARG_MISSING)
    set(test repo.${name}_link_boundary)
    if(missing_count GREATER 1)
      string(APPEND test _${missing})
    endif()
    add_test(NAME ${test}
      COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name}_link_probe)
    set_tests_properties(${test} PROPERTIES
      PASS_REGULAR_EXPRESSION "undefined reference to `${missing}"
      FAIL_REGULAR_EXPRESSION "\\.(h|cpp):[0-9]+:[0-9]+: error"
      RESOURCE_LOCK build_tree LABELS repo TIMEOUT 300)
  endforeach()
  add_test(NAME repo.${name}_link_control
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name}_link_control)
  set_tests_properties(repo.${name}_link_control PROPERTIES
    RESOURCE_LOCK build_tree LABELS repo TIMEOUT 300)
endfunction()
