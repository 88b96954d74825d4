# Registers one CTest test per GoogleTest suite of a test program; ctest reads this each
# time it runs, so the program is asked for its list only once it has been built.
#
# One process per suite rather than per test: a sanitizer build of a test program takes a
# good part of a second to start and to check for leaks at its end, which over two
# thousand tests weighed more than most of the tests themselves. Only the slowest suites run
# a process per test (below).
#
# Set by the including file: VANTREL_SUITES_PROGRAM (the test program),
# VANTREL_SUITES_NAME (its target), VANTREL_SUITES_FOLDER (where the tests run),
# VANTREL_SUITES_RESULTS (where each test writes GoogleTest's XML report of its cases, as
# NAME.xml: CTest counts a case that skipped itself as passed, and the test command names
# such cases from these reports, scripts/skipped-tests).
execute_process(COMMAND "${VANTREL_SUITES_PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${VANTREL_SUITES_FOLDER}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listing_status TIMEOUT 60)
if(NOT listing_status EQUAL 0)
  # Runs the listing again as a test, so the failure and its output show in the results.
  add_test("${VANTREL_SUITES_NAME}.listing" "${VANTREL_SUITES_PROGRAM}" --gtest_list_tests)
  return()
endif()
# The known slow suites start first (cmake/suite-costs.txt), so that none of them starts last
# and runs on alone. A suite that takes a minute and a half or more on its own runs as one
# test per case instead: the limit below is then each case's, which a loaded machine does not
# bring a long suite up against. Its cases still run one at a time, as they did in one
# process: several flood a server with connections, and two such floods at once leave less
# of the machine to each than its checks were made for.
set(split_cost 90)
# Suites whose cases keep a crowd of processes forking without pause beside the code under
# test (tests/programs/process_crowd) run with no other test beside them: the crowd's forks
# hold their memory locks, and every other suite's look through the user's processes, and
# the cores it needs, would wait on them.
set(alone_suites KillAndWaitGameTree ServerWorkers)
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/suite-costs.txt" cost_lines REGEX "^[A-Za-z0-9_/]+ [0-9]+$")
foreach(cost_line IN LISTS cost_lines)
  string(REPLACE " " ";" cost_fields "${cost_line}")
  list(GET cost_fields 0 cost_suite)
  list(GET cost_fields 1 suite_cost_${cost_suite})
endforeach()
function(add_suite_test name filter cost)
  add_test("${name}" "${VANTREL_SUITES_PROGRAM}" "--gtest_filter=${filter}"
    "--gtest_output=xml:${VANTREL_SUITES_RESULTS}/${name}.xml")
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${VANTREL_SUITES_FOLDER}" TIMEOUT 600)
  if(cost)
    set_tests_properties("${name}" PROPERTIES COST ${cost})
  endif()
  if(ARGC GREATER 3)
    set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK "${ARGV3}")
  endif()
  string(REGEX REPLACE "\\..*" "" suite_of_test "${name}")
  list(FIND alone_suites "${suite_of_test}" alone_at)
  if(NOT alone_at EQUAL -1)
    set_tests_properties("${name}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
string(REPLACE "\n" ";" listing_lines "${listing}")
# Suite lines start at the margin ("Suite." or "Prefix/Suite.  # TypeParam = …"); the cases
# under them are indented ("  Case" or "  Case/0  # GetParam() = …").
foreach(line IN LISTS listing_lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(cases_of_${suite} "")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)")
    # A disabled case runs only when a test starts it itself (as the inner half of a test
    # that runs its own program again in a namespace of its own, say): it is no test here,
    # and takes no share of the suite's time.
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_")
      list(APPEND cases_of_${suite} "${case}")
    endif()
  endif()
endforeach()
foreach(line IN LISTS listing_lines)
  if(NOT line MATCHES "^([A-Za-z0-9_/]+)\\.")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  set(cost "${suite_cost_${suite}}")
  list(LENGTH cases_of_${suite} case_count)
  if(cost AND cost GREATER_EQUAL split_cost AND case_count GREATER 1)
    # Each case counts for an equal share of the suite's time, and holds the suite's lock.
    math(EXPR case_cost "(${cost} + ${case_count} - 1) / ${case_count}")
    foreach(case IN LISTS cases_of_${suite})
      add_suite_test("${suite}.${case}" "${suite}.${case}" "${case_cost}" "${suite}")
    endforeach()
  else()
    add_suite_test("${suite}" "${suite}.*" "${cost}")
  endif()
endforeach()
