# Helpers shared by the three layers.
#
# Each layer's headers are reached through one include root with a prefix of its own
# (core/..., supervisor/..., game/...), so an include line tells which layer it comes from.
set(VANTREL_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include-roots)
file(MAKE_DIRECTORY ${VANTREL_INCLUDE_ROOT})

function(vantrel_include_root target prefix source_dir)
  if(NOT EXISTS ${VANTREL_INCLUDE_ROOT}/${prefix})
    file(CREATE_LINK ${source_dir} ${VANTREL_INCLUDE_ROOT}/${prefix} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${VANTREL_INCLUDE_ROOT})
endfunction()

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

# One test program per layer, built from every tests/**/*_test.cpp of the layer.
# Each test is registered with CTest on its own, so `ctest -j` runs them in parallel.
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
  if(support_sources)
    add_library(${support} STATIC ${support_sources})
    set(scope PUBLIC)
    vantrel_warnings(${support})
  else()
    add_library(${support} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_link_libraries(${support} ${scope} ${library} GTest::gtest GTest::gmock)
  target_include_directories(${support} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(${support} ${scope}
    VANTREL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    VANTREL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    VANTREL_BINARY_ROOT="${CMAKE_BINARY_DIR}"
    VANTREL_TEST_PROGRAMS="${CMAKE_BINARY_DIR}/test-programs")

  add_executable(${target} ${test_sources})
  target_link_libraries(${target} PRIVATE ${support} GTest::gtest_main)

  # Small programs the tests run as real child processes (fake game servers, peers):
  # each tests/programs/NAME.cpp becomes the program NAME in one shared folder, with
  # the layer's test support code (RCON peers and the like) linked in.
  file(GLOB program_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/programs/*.cpp)
  foreach(program_source ${program_sources})
    get_filename_component(program ${program_source} NAME_WE)
    add_executable(${program} ${program_source})
    target_link_libraries(${program} PRIVATE ${support})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
    vantrel_warnings(${program})
    add_dependencies(${target} ${program})
  endforeach()

  vantrel_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
