# The fuzz targets of fuzz/ need clang's libFuzzer, while the program and its tests are
# built with GCC. A GCC build therefore holds a second build, configured with clang in its
# folder fuzz/, which compiles the three layers' libraries for fuzzing and links each fuzz
# target with the library that holds the code it reads, as the program is linked: a change
# that breaks a fuzz target fails the build. fuzz/run configures such a build on its own.
#
# VANTREL_FUZZ (in a GCC build):
#   AUTO  build the fuzz targets when clang 16 and its fuzzer runtime are installed
#   ON    build them; a missing clang or runtime fails the configuration
#   OFF   never build them
# VANTREL_FUZZ_BUILD is set in the fuzz build itself.
set(VANTREL_FUZZ AUTO CACHE STRING "Build the fuzz targets with clang: AUTO, ON or OFF")
set_property(CACHE VANTREL_FUZZ PROPERTY STRINGS AUTO ON OFF)
set(VANTREL_FUZZ_CLANG clang++-16)
set(VANTREL_FUZZ_CLANG_C clang-16)

if(VANTREL_FUZZ_BUILD)
  # Every library is instrumented for coverage and the sanitizers; only the fuzz targets
  # link libFuzzer itself (fuzz/CMakeLists.txt). libstdc++ 12 offers <expected> only to
  # compilers that announce C++20 concepts in full; clang 16 implements what it needs but
  # still announces the older value.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
  add_link_options(-fsanitize=address,undefined)
  # Boost's stack traces read GCC's libbacktrace, whose header sits among GCC's own
  # headers, where clang does not look.
  execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE _gcc_include
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_compile_definitions("BOOST_STACKTRACE_BACKTRACE_INCLUDE_FILE=<${_gcc_include}/backtrace.h>")
endif()

# Adds the fuzz build to a GCC build, once all its other targets are known: it is built
# after them, so that the two builds do not compile at the same time.
function(vantrel_add_fuzz_build)
  if(VANTREL_FUZZ_BUILD OR VANTREL_FUZZ STREQUAL "OFF")
    return()
  endif()
  set(problem "")
  find_program(VANTREL_FUZZ_CXX ${VANTREL_FUZZ_CLANG})
  find_program(VANTREL_FUZZ_CC ${VANTREL_FUZZ_CLANG_C})
  if(NOT VANTREL_FUZZ_CXX OR NOT VANTREL_FUZZ_CC)
    set(problem "${VANTREL_FUZZ_CLANG} was not found")
  else()
    execute_process(COMMAND ${VANTREL_FUZZ_CXX} -print-runtime-dir OUTPUT_VARIABLE runtime_dir
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${runtime_dir}/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a")
      set(problem "clang's fuzzer runtime is not installed in ${runtime_dir}")
    endif()
  endif()
  if(problem)
    if(VANTREL_FUZZ STREQUAL "ON")
      message(FATAL_ERROR "The fuzz targets cannot be built: ${problem} (scripts/bootstrap installs it).")
    endif()
    message(STATUS "Fuzz targets skipped: ${problem}.")
    return()
  endif()

  include(ExternalProject)
  ExternalProject_Add(vantrel-fuzz
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
    # Warnings fail the fuzz build as they fail the build around it. This build proves that
    # the targets build and serves the test command's short smoke run, not long fuzzing
    # (fuzz/run keeps a build of its own, optimised): unoptimised, it compiles in two thirds
    # of the time.
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${VANTREL_FUZZ_CXX} -DCMAKE_C_COMPILER=${VANTREL_FUZZ_CC} -DVANTREL_FUZZ_BUILD=ON
      -DVANTREL_WERROR=${VANTREL_WERROR} -DVANTREL_FUZZ_OPTIMIZE=-O0 -DVANTREL_UNITY_BATCH=${VANTREL_UNITY_BATCH}
    # As many compiles at a time as CMAKE_BUILD_PARALLEL_LEVEL says where it is set (the test
    # command sets it for the work it does beside the tests), else as many as ninja chooses.
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR>
    BUILD_ALWAYS ON
    # Built on request (the test command's full run), not by every build of the program.
    EXCLUDE_FROM_ALL TRUE
    INSTALL_COMMAND ""
    USES_TERMINAL_CONFIGURE ON
    USES_TERMINAL_BUILD ON)
  vantrel_built_targets(${PROJECT_SOURCE_DIR} others)
  list(REMOVE_ITEM others vantrel-fuzz)
  add_dependencies(vantrel-fuzz ${others})
endfunction()

# The targets of a folder and its subfolders that a plain build makes.
function(vantrel_built_targets folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  set(built "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT excluded)
      list(APPEND built ${target})
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder ${subfolders})
    vantrel_built_targets(${subfolder} more)
    list(APPEND built ${more})
  endforeach()
  set(${out} ${built} PARENT_SCOPE)
endfunction()
