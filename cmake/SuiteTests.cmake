# Registers one CTest test per GoogleTest suite of a test program; ctest reads this each
# time it runs, so the program is asked for its list only once it has been built.
#
# One process per suite rather than per test: a sanitizer build of a test program takes a
# good part of a second to start and to check for leaks at its end, which over two
# thousand tests weighed more than most of the tests themselves.
#
# Set by the including file: VANTREL_SUITES_PROGRAM (the test program),
# VANTREL_SUITES_NAME (its target), VANTREL_SUITES_FOLDER (where the tests run).
execute_process(COMMAND "${VANTREL_SUITES_PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${VANTREL_SUITES_FOLDER}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listing_status TIMEOUT 60)
if(NOT listing_status EQUAL 0)
  # Runs the listing again as a test, so the failure and its output show in the results.
  add_test("${VANTREL_SUITES_NAME}.listing" "${VANTREL_SUITES_PROGRAM}" --gtest_list_tests)
  return()
endif()
# The known slow suites start first (cmake/suite-costs.txt), so that none of them starts last
# and runs on alone.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/suite-costs.txt" cost_lines REGEX "^[A-Za-z0-9_/]+ [0-9]+$")
foreach(cost_line IN LISTS cost_lines)
  string(REPLACE " " ";" cost_fields "${cost_line}")
  list(GET cost_fields 0 cost_suite)
  list(GET cost_fields 1 suite_cost_${cost_suite})
endforeach()
string(REPLACE "\n" ";" listing_lines "${listing}")
foreach(line IN LISTS listing_lines)
  # Suite lines start at the margin ("Suite." or "Prefix/Suite.  # TypeParam = …");
  # the tests under them are indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" "${VANTREL_SUITES_PROGRAM}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${VANTREL_SUITES_FOLDER}" TIMEOUT 600)
    if(DEFINED suite_cost_${suite})
      set_tests_properties("${suite}" PROPERTIES COST ${suite_cost_${suite}})
    endif()
  endif()
endforeach()
