# Helpers shared by the three layers.
#
# Each layer's headers sit below its own src/ under a prefix of their own
# (src/core/..., src/supervisor/..., src/game/...), so an include line is the header's path
# below a src/ folder and tells which layer it comes from.

# Warnings for the project's own code; third-party headers come in as system headers.
function(vantrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VANTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VANTREL_SANITIZE)
    # GCC 12's flow analysis reports uninitialised reads inside the standard library
    # (std::regex, std::function) once the sanitizers instrument the code.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# The same for tests, their support code, their programs and the benchmarks, which also
# build optimised (the benchmarks are measured so): GCC 12's flow analysis at -O2 and above
# takes the strings, vectors of cases and Asio operations the tests build for reads of
# uninitialised members, copies of impossible sizes, reads past their ends and pointers to
# locals that outlive them, all inside the standard library's own code. The program's code
# keeps those warnings. In a sanitizer build these targets also leave out the checks
# VANTREL_TEST_SANITIZE_OPTIONS names (CMakeLists.txt).
function(vantrel_test_code target)
  vantrel_warnings(${target})
  if(VANTREL_SANITIZE)
    target_compile_options(${target} PRIVATE ${VANTREL_TEST_SANITIZE_OPTIONS})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set(flow -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict -Wno-array-bounds
      -Wno-dangling-pointer)
    target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:${flow}>")
  endif()
endfunction()

# Compiling in batches: each batch is one generated source that includes up to
# VANTREL_UNITY_BATCH sources of the target, so that the heavy headers are read and their
# templates compiled once per batch instead of once per file. A batch includes its sources
# by paths relative to itself, so a build of the same tree in another folder compiles the
# very same text and a compiler cache serves it (the batch files CMake itself writes name
# their sources by absolute paths). A source whose file-scope names clash with another's
# is kept out of the batches with the source property SKIP_UNITY_BUILD_INCLUSION;
# generated sources always are. Call once the target has all its sources.
function(vantrel_unity target)
  if(NOT VANTREL_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  # Sources with compile options or definitions of their own are batched only with sources
  # that have the same ones, and their batch carries them.
  set(groups "")
  set(kept "")
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE file)
    get_source_file_property(skip ${file} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${file} GENERATED)
    if(file MATCHES "\\.cpp$" AND NOT skip AND NOT generated)
      get_source_file_property(options ${file} COMPILE_OPTIONS)
      get_source_file_property(definitions ${file} COMPILE_DEFINITIONS)
      string(MD5 group "${options}|${definitions}")
      if(NOT group IN_LIST groups)
        list(APPEND groups ${group})
        set(group_options_${group} "${options}")
        set(group_definitions_${group} "${definitions}")
        set(group_files_${group} "")
      endif()
      list(APPEND group_files_${group} ${file})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()

  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/batches/${target})
  set(batch_files "")
  set(index 0)
  foreach(group ${groups})
    set(batched ${group_files_${group}})
    list(LENGTH batched count)
    if(count LESS 2)
      list(APPEND kept ${batched})
      continue()
    endif()
    list(SORT batched)
    set(group_batches "")
    set(content "")
    set(in_batch 0)
    foreach(file ${batched})
      file(RELATIVE_PATH relative ${batch_dir} ${file})
      string(APPEND content "#include \"${relative}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      if(in_batch EQUAL VANTREL_UNITY_BATCH)
        vantrel_write_batch(${batch_dir}/batch_${index}.cpp "${content}")
        list(APPEND group_batches ${batch_dir}/batch_${index}.cpp)
        math(EXPR index "${index} + 1")
        set(content "")
        set(in_batch 0)
      endif()
    endforeach()
    if(in_batch GREATER 0)
      vantrel_write_batch(${batch_dir}/batch_${index}.cpp "${content}")
      list(APPEND group_batches ${batch_dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
    endif()
    if(group_options_${group})
      set_source_files_properties(${group_batches} PROPERTIES COMPILE_OPTIONS "${group_options_${group}}")
    endif()
    if(group_definitions_${group})
      set_source_files_properties(${group_batches} PROPERTIES COMPILE_DEFINITIONS "${group_definitions_${group}}")
    endif()
    list(APPEND batch_files ${group_batches})
  endforeach()
  if(NOT batch_files)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_files})
  # Inside a batch GCC takes every source but the batch file for a header, and reports
  # the types of a source's anonymous namespace in its own classes (coroutine frames too)
  # as if a header used them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Writes a batch file only when its text changes, so a new configure does not make every
# batch compile again.
function(vantrel_write_batch path content)
  set(text "// Generated by the build: one batch of sources compiled together.\n${content}")
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# The heavy third-party headers, compiled once per target. The test targets also carry
# the declarations of where a test build finds its folders (cmake/test_paths.hpp).
set(VANTREL_HEAVY_HEADERS <nlohmann/json.hpp> <fmt/format.h>)

function(vantrel_precompile target)
  if(VANTREL_PCH)
    target_precompile_headers(${target} PRIVATE ${VANTREL_HEAVY_HEADERS} ${ARGN})
  endif()
endfunction()

# A target built from test sources sees the test folder macros of cmake/test_paths.hpp:
# through its precompiled headers or, without those, as a header forced in front of every
# source. (A header forced in front of a precompiled one would keep the compiler from
# using it.) Further arguments are headers to precompile besides the heavy ones; without
# any, the target gets no precompiled headers (a one-file program gains nothing).
function(vantrel_test_paths_header target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  if(VANTREL_PCH AND ARGN)
    target_precompile_headers(${target} PRIVATE ${VANTREL_HEAVY_HEADERS} ${ARGN} <test_paths.hpp>)
  else()
    target_compile_options(${target} PRIVATE -include test_paths.hpp)
  endif()
endfunction()

# The folders of one test build, compiled into the layer's test support library alone.
function(vantrel_test_paths_source support)
  set(source ${PROJECT_SOURCE_DIR}/cmake/test_paths.cpp)
  target_sources(${support} PRIVATE ${source})
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS
    VANTREL_TEST_DATA_FOLDER="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    VANTREL_SOURCE_ROOT_FOLDER="${PROJECT_SOURCE_DIR}"
    VANTREL_BINARY_ROOT_FOLDER="${PROJECT_BINARY_DIR}"
    VANTREL_TEST_PROGRAMS_FOLDER="${PROJECT_BINARY_DIR}/test-programs"
    VANTREL_GAME_PROGRAM_FILE="$<TARGET_FILE:vantrel-game>"
    VANTREL_SHIM_LIBRARY_FILE="$<TARGET_FILE:tavishim>"
    VANTREL_FUZZ_CORPUS_FOLDER="${PROJECT_SOURCE_DIR}/fuzz/corpus")
  set_property(SOURCE ${source} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  set_property(SOURCE ${source} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# One test program per layer, built from every tests/**/*_test.cpp of the layer.
# Each suite is registered with CTest on its own, so `ctest -j` runs them in parallel.
function(vantrel_layer_tests name library)
  if(NOT VANTREL_TESTS)
    return()
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB_RECURSE support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  set(target ${name}-tests)

  # Test support code is built once and shared by the test program and the test programs.
  set(support ${name}-test-support)
  set(support_sources ${support_sources} ${ARGN})
  add_library(${support} STATIC ${support_sources})
  vantrel_test_paths_source(${support})
  vantrel_test_code(${support})
  target_link_libraries(${support} PUBLIC ${library} GTest::gtest GTest::gmock)
  target_include_directories(${support} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  vantrel_test_paths_header(${support} <gtest/gtest.h>)
  vantrel_unity(${support})

  add_executable(${target} ${test_sources})
  target_link_libraries(${target} PRIVATE ${support} GTest::gtest_main)
  vantrel_test_paths_header(${target} <gtest/gtest.h>)
  vantrel_unity(${target})

  # Small programs the tests run as real child processes (fake game servers, peers):
  # each tests/programs/NAME.cpp becomes the program NAME in one shared folder, with
  # the layer's test support code (RCON peers and the like) linked in.
  file(GLOB program_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/programs/*.cpp)
  foreach(program_source ${program_sources})
    get_filename_component(program ${program_source} NAME_WE)
    add_executable(${program} ${program_source})
    target_link_libraries(${program} PRIVATE ${support})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
    vantrel_test_paths_header(${program})
    vantrel_test_code(${program})
    add_dependencies(${target} ${program})
  endforeach()

  vantrel_test_code(${target})
  # Each suite is registered with CTest on its own (cmake/SuiteTests.cmake).
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}-suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(VANTREL_SUITES_PROGRAM \"$<TARGET_FILE:${target}>\")
set(VANTREL_SUITES_NAME \"${target}\")
set(VANTREL_SUITES_FOLDER \"${CMAKE_CURRENT_BINARY_DIR}\")
set(VANTREL_SUITES_RESULTS \"${CMAKE_BINARY_DIR}/test-cases\")
include(\"${PROJECT_SOURCE_DIR}/cmake/SuiteTests.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
