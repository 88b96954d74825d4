# The Node-API addons (korvane, nodrelle) are built only where Node.js and the npm
# packages of the root package.json (installed by `npm ci`, which scripts/bootstrap runs)
# are there. VANTREL_ADDONS:
#   AUTO  build them when Node.js and the headers are found, else skip them with one message
#   ON    build them; a missing Node.js or header package fails the configuration
#   OFF   never build them
#
# The addons are compiled without the sanitizer options even in the sanitizer build:
# Node.js cannot load an instrumented module without preloading the sanitizer runtime.
# The core code they compile is tested under the sanitizers by the C++ tests.
set(VANTREL_ADDONS AUTO CACHE STRING "Build the Node-API addons: AUTO, ON or OFF")
set_property(CACHE VANTREL_ADDONS PROPERTY STRINGS AUTO ON OFF)

set(VANTREL_BUILD_ADDONS OFF)
if(NOT VANTREL_ADDONS STREQUAL "OFF")
  find_program(NODE_EXECUTABLE node)
  set(_addon_problem "")
  if(NOT NODE_EXECUTABLE)
    set(_addon_problem "Node.js (node) was not found")
  else()
    # Include folders as the npm packages give them, resolved from the source root.
    foreach(_package node-api-headers node-addon-api)
      execute_process(
        COMMAND ${NODE_EXECUTABLE} -p "require('path').resolve(require('${_package}').include_dir)"
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        OUTPUT_VARIABLE _include RESULT_VARIABLE _result ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT _result EQUAL 0 OR NOT IS_DIRECTORY "${_include}")
        set(_addon_problem "the npm package ${_package} is not installed (run scripts/bootstrap, which runs npm ci)")
        break()
      endif()
      string(MAKE_C_IDENTIFIER ${_package} _name)
      string(TOUPPER ${_name} _name)
      set(${_name}_INCLUDE_DIR ${_include})
    endforeach()
  endif()
  if(_addon_problem STREQUAL "")
    set(VANTREL_BUILD_ADDONS ON)
  elseif(VANTREL_ADDONS STREQUAL "ON")
    message(FATAL_ERROR "The Node-API addons cannot be built: ${_addon_problem}.")
  else()
    message(STATUS "Skipping the Node-API addons: ${_addon_problem}.")
  endif()
endif()

# Options every addon target shares: a Node module (".node", no "lib" prefix) that
# resolves Node-API's symbols from the process that loads it, exporting only what
# Node looks up.
function(vantrel_node_addon target)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} SYSTEM PRIVATE ${NODE_API_HEADERS_INCLUDE_DIR})
  target_compile_options(${target} PRIVATE -fno-sanitize=all)
  target_link_options(${target} PRIVATE -fno-sanitize=all)
endfunction()
