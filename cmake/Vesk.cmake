# Build helpers shared by every folder of the tree.
#
# vesk_component(NAME <target> [CORE] [DEPS ...] [TEST_LIBS ...])
#   A static library of every *.cpp / *.c in the calling folder. With CORE it is
#   linked whole into libvesk.so, and an exports.txt beside it (one symbol or
#   version-script pattern per line) adds to libvesk's export list.
#   Tests: every tests/*_test.cpp becomes one GoogleTest program; the file name
#   picks the CTest label: *_ipc_test.cpp -> ipc, *_slow_test.cpp -> slow,
#   *_fuzz_test.cpp -> fuzz, else unit; an *_serial_ipc_test.cpp runs with no
#   other test beside it. Every tests/*_helper.cpp becomes a helper program
#   built beside the tests (VESK_TEST_BINDIR names the folder).

set(VESK_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(VESK_SOURCE_ROOT ${VESK_SOURCE_ROOT} ABSOLUTE)
# Test vectors live in the tree, so that a clone on its own runs every test.
set(VESK_VECTORS_DIR ${VESK_SOURCE_ROOT}/testing/vectors)

function(vesk_add_subdirs)
  foreach(top IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${top}/CMakeLists.txt)
      add_subdirectory(${top})
    endif()
  endforeach()
endfunction()

# Adds every immediate child folder that has a CMakeLists.txt (tests/ excluded).
function(vesk_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(leaf ${child} NAME)
    if(IS_DIRECTORY ${child} AND NOT leaf STREQUAL "tests" AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

function(vesk_component)
  cmake_parse_arguments(C "CORE" "NAME" "DEPS;TEST_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${C_NAME}_empty.cpp)
    file(WRITE ${empty} "// no sources yet\n")
    set(srcs ${empty})
  endif()
  add_library(${C_NAME} STATIC ${srcs})
  target_include_directories(${C_NAME} PUBLIC ${VESK_SOURCE_ROOT})
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  if(C_CORE)
    set_property(GLOBAL APPEND PROPERTY VESK_CORE_COMPONENTS ${C_NAME})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt)
      set_property(GLOBAL APPEND PROPERTY VESK_EXPORT_FILES ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt)
    endif()
  endif()
  if(VESK_TESTS)
    vesk_component_tests(${C_NAME} "${C_TEST_LIBS}")
  endif()
endfunction()

# The CTest label of a test file's stem: *_ipc_test ipc, *_slow_test slow,
# *_fuzz_test fuzz, else unit.
function(vesk_test_label stem out)
  if(stem MATCHES "_ipc_test$")
    set(${out} ipc PARENT_SCOPE)
  elseif(stem MATCHES "_slow_test$")
    set(${out} slow PARENT_SCOPE)
  elseif(stem MATCHES "_fuzz_test$")
    set(${out} fuzz PARENT_SCOPE)
  else()
    set(${out} unit PARENT_SCOPE)
  endif()
endfunction()

# The CTest time-out of one test case by its label: room for a machine that
# other work keeps busy (a case that passes alone may take many times longer
# there); slow tests start many processes and wait for long starts.
function(vesk_test_timeout label out)
  if(label STREQUAL "slow")
    set(${out} 1500 PARENT_SCOPE)
  else()
    set(${out} 600 PARENT_SCOPE)
  endif()
endfunction()

# How a test file's cases are scheduled beside the others, from its name:
#   *_serial_ipc_test: they would disturb others running beside them;
#   *_load_slow_test: each case runs up to a hundred client processes under
#     the sanitizers, and two at once can exhaust the machine's memory, so
#     they take turns (beside the rest of the suite).
function(vesk_test_scheduling stem out)
  if(stem MATCHES "_serial_ipc_test$")
    set(${out} RUN_SERIAL TRUE PARENT_SCOPE)
  elseif(stem MATCHES "_load_slow_test$")
    set(${out} RESOURCE_LOCK many_client_processes PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(vesk_component_tests lib test_libs)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_helper.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(helper_targets)
  foreach(h IN LISTS helpers)
    get_filename_component(stem ${h} NAME_WE)
    add_executable(${stem} ${h})
    target_link_libraries(${stem} PRIVATE ${lib} vesk_testing ${test_libs})
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testbin)
    list(APPEND helper_targets ${stem})
  endforeach()
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set(target ${lib}_${stem})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${lib} vesk_testing ${test_libs} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      VESK_TEST_BINDIR="${CMAKE_BINARY_DIR}/testbin"
      VESK_VECTORS_DIR="${VESK_VECTORS_DIR}"
      VESK_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testbin)
    if(helper_targets)
      add_dependencies(${target} ${helper_targets})
    endif()
    vesk_test_label(${stem} label)
    vesk_test_scheduling(${stem} serial)
    vesk_test_timeout(${label} timeout)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT ${timeout} ${serial})
  endforeach()
endfunction()

# A benchmark program: bench/<name>.cpp, linked against the given libraries.
function(vesk_bench name)
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARGN})
  target_include_directories(bench_${name} PRIVATE ${VESK_SOURCE_ROOT})
  set_property(GLOBAL APPEND PROPERTY VESK_BENCH_TARGETS bench_${name})
endfunction()

function(vesk_define_core_library)
  get_property(components GLOBAL PROPERTY VESK_CORE_COMPONENTS)
  get_property(export_files GLOBAL PROPERTY VESK_EXPORT_FILES)
  set(symbols "")
  foreach(f IN LISTS export_files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} lines)
    foreach(l IN LISTS lines)
      string(STRIP "${l}" l)
      if(l AND NOT l MATCHES "^#")
        string(APPEND symbols "    ${l};\n")
      endif()
    endforeach()
  endforeach()
  set(script ${CMAKE_BINARY_DIR}/vesk.map)
  if(symbols)
    file(WRITE ${script}.tmp "VESK_1 {\n  global:\n${symbols}  local: *;\n};\n")
  else()
    file(WRITE ${script}.tmp "VESK_1 {\n  local: *;\n};\n")
  endif()
  file(COPY_FILE ${script}.tmp ${script} ONLY_IF_DIFFERENT)
  set(stub ${CMAKE_BINARY_DIR}/vesk_library.cpp)
  file(WRITE ${stub} "// libvesk.so is made of the core components linked whole.\n")
  add_library(vesk SHARED ${stub})
  target_include_directories(vesk PUBLIC ${VESK_SOURCE_ROOT})
  if(components)
    # Each component whole, then once more as a plain library so that its own
    # dependencies (SQLite, libcrypto, threads) follow it onto the link line.
    set(whole "-Wl,--whole-archive")
    foreach(c IN LISTS components)
      list(APPEND whole "$<TARGET_FILE:${c}>")
    endforeach()
    list(APPEND whole "-Wl,--no-whole-archive")
    target_link_options(vesk PRIVATE ${whole})
    add_dependencies(vesk ${components})
    target_link_libraries(vesk PRIVATE ${components})
  endif()
  target_link_options(vesk PRIVATE -Wl,--version-script=${script})
  set_target_properties(vesk PROPERTIES LINK_DEPENDS ${script})
endfunction()

# vesk_fuzz_target(NAME <target> TEST <ctest name> RUNS <n> [MAXLEN <bytes, 4096>]
#                  SOURCES <files...> DEPENDS <files...>
#                  [FLAGS <compiler options...>] [LIBS <link options...>])
#   A libFuzzer program built with clang in one compiler call of its own (the
#   g++ tree's sanitizer runtime cannot be mixed with clang's), over the
#   sources it names, and one CTest case that runs it a fixed number of times
#   from the committed seeds in <folder>/seeds. Skipped without clang++.
function(vesk_fuzz_target)
  cmake_parse_arguments(F "" "NAME;TEST;RUNS;MAXLEN" "SOURCES;DEPENDS;FLAGS;LIBS" ${ARGN})
  if(NOT F_MAXLEN)
    set(F_MAXLEN 4096)
  endif()
  if(NOT VESK_TESTS)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(fuzz_cxx ${CMAKE_CXX_COMPILER})
  else()
    find_program(VESK_FUZZ_CXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
    set(fuzz_cxx ${VESK_FUZZ_CXX})
  endif()
  if(NOT fuzz_cxx)
    message(STATUS "${F_NAME} skipped: no clang++")
    return()
  endif()
  set(fuzzer ${CMAKE_BINARY_DIR}/testbin/${F_NAME})
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/testbin
    COMMAND ${fuzz_cxx} -std=c++20 -g -O1 -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined ${F_FLAGS}
            -I${VESK_SOURCE_ROOT} ${F_SOURCES} ${F_LIBS} -o ${fuzzer}
    DEPENDS ${F_SOURCES} ${F_DEPENDS}
    COMMENT "Building ${F_NAME} with ${fuzz_cxx}"
    VERBATIM)
  add_custom_target(${F_NAME} ALL DEPENDS ${fuzzer})
  add_test(NAME ${F_TEST}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${fuzzer} -DCORPUS=${CMAKE_CURRENT_BINARY_DIR}/corpus-${F_NAME}
            -DSEEDS=${CMAKE_CURRENT_SOURCE_DIR}/seeds -DRUNS=${F_RUNS} -DMAXLEN=${F_MAXLEN}
            -P ${VESK_SOURCE_ROOT}/cmake/FuzzShortRun.cmake)
  vesk_test_timeout(fuzz timeout)
  set_tests_properties(${F_TEST} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()

# vesk_shared_library_tests(PREFIX <name> [LIBS ...] [PLUGIN])
#   The tests/*_test.cpp and tests/*_helper.cpp of the calling folder (the
#   folder itself when it is a tests folder) built against libvesk.so rather
#   than the component, as clients of the shared library are: each test is
#   <PREFIX>_<stem>, labelled by suffix like vesk_component's tests and
#   listed under "<PREFIX>." in CTest. LIBS are linked into tests and helpers;
#   PLUGIN gives both VESK_ALG_MODULE_PATH and a dependency on veskalg.
function(vesk_shared_library_tests)
  cmake_parse_arguments(S "PLUGIN" "PREFIX" "LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(leaf ${dir} NAME)
  if(NOT leaf STREQUAL "tests")
    set(dir ${dir}/tests)
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*_helper.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(helper_targets)
  foreach(h IN LISTS helpers)
    get_filename_component(stem ${h} NAME_WE)
    add_executable(${stem} ${h})
    target_link_libraries(${stem} PRIVATE vesk vesk_testing ${S_LIBS} ${CMAKE_DL_LIBS})
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testbin)
    if(S_PLUGIN)
      target_compile_definitions(${stem} PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
      add_dependencies(${stem} veskalg)
    endif()
    list(APPEND helper_targets ${stem})
  endforeach()
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set(target ${S_PREFIX}_${stem})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE vesk vesk_testing ${S_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
      ${CMAKE_DL_LIBS})
    target_compile_definitions(${target} PRIVATE VESK_TEST_BINDIR="${CMAKE_BINARY_DIR}/testbin")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testbin)
    if(S_PLUGIN)
      target_compile_definitions(${target} PRIVATE VESK_ALG_MODULE_PATH="$<TARGET_FILE:veskalg>")
      add_dependencies(${target} veskalg)
    endif()
    if(helper_targets)
      add_dependencies(${target} ${helper_targets})
    endif()
    vesk_test_label(${stem} label)
    vesk_test_timeout(${label} timeout)
    vesk_test_scheduling(${stem} serial)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX ${S_PREFIX}.
      PROPERTIES LABELS ${label} TIMEOUT ${timeout} ${serial})
  endforeach()
endfunction()

# vesk_fuzz_mechanism_sources(<sources var> <headers var>)
#   What a fuzz target of the session mechanisms compiles beside its own
#   files: the X.509 objects and their ASN.1, the algorithm plug-in with its
#   primitives (registered in-process), the algorithm registry, typed values,
#   text, strings, and the fuzz builds' runtime and random-pool stand-ins;
#   and the headers they depend on.
function(vesk_fuzz_mechanism_sources sources_var headers_var)
  set(root ${VESK_SOURCE_ROOT})
  file(GLOB srcs CONFIGURE_DEPENDS ${root}/core/cert/x509obj/*.cpp ${root}/core/cert/ext/*.cpp
       ${root}/core/cert/x509cert/*.cpp ${root}/core/asn1/*.cpp ${root}/algorithms/plugin/*.cpp
       ${root}/algorithms/crypto/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/algorithms/crypto/prime\\.cpp$")
  if(EXISTS ${root}/core/store/stream_time.cpp)
    list(APPEND srcs ${root}/core/store/stream_time.cpp)
  endif()
  list(APPEND srcs ${root}/core/runtime/alg/registry.cpp ${root}/core/runtime/scom/any.cpp
       ${root}/core/runtime/os/text.cpp ${root}/core/runtime/base/strings.cpp ${root}/testing/fuzz/runtime_stubs.cpp
       ${root}/core/messages/pkcs12/fuzz/fuzz_stubs.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${root}/core/cert/x509obj/*.h ${root}/core/cert/ext/*.h
       ${root}/core/cert/x509cert/*.h ${root}/core/cert/x509cert/*.inc ${root}/core/asn1/*.h
       ${root}/algorithms/plugin/*.h ${root}/algorithms/crypto/*.h ${root}/core/runtime/alg/*.h
       ${root}/testing/fuzz/*.h ${root}/testing/trust_all.h)
  set(${sources_var} ${srcs} PARENT_SCOPE)
  set(${headers_var} ${hdrs} PARENT_SCOPE)
endfunction()
