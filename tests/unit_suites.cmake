# Run after each link of the unit tests (tests/CMakeLists.txt): lists their cases
# and writes OUTPUT, the ctest file that registers them, one entry per GoogleTest
# suite, so that the suite is not one process per case. A suite of many cases
# runs in shards (GoogleTest's own sharding, GTEST_TOTAL_SHARDS), one entry each,
# so that the suite's cases still spread over the machine's cores. ctest shows a
# failing case by name in the entry's output.
#   BINARY     the unit tests
#   EMULATOR   what runs them in a cross build (a list), or empty
#   OUTPUT     the ctest file to write
#   SHARDS     suite=count pairs for suites whose cases are long, more shards than their count of cases asks for
execute_process(COMMAND ${EMULATOR} ${BINARY} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status
                TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the unit tests failed (${status}): ${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

set(content "")
foreach(suite IN LISTS suites)
  # One shard per 100 cases, or as many as SHARDS gives the suite.
  math(EXPR shards "(${cases_${suite}} + 99) / 100")
  foreach(pair IN LISTS SHARDS)
    if(pair MATCHES "^${suite}=([0-9]+)$" AND CMAKE_MATCH_1 GREATER shards)
      set(shards ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(shards GREATER cases_${suite})
    set(shards ${cases_${suite}})
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    if(shards EQUAL 1)
      set(name "${suite}")
    else()
      math(EXPR number "${index} + 1")
      set(name "${suite}.${number}-of-${shards}")
    endif()
    string(APPEND content "add_test([=[${name}]=] ${EMULATOR} [=[${BINARY}]=] [=[--gtest_filter=${suite}.*]=])\n"
           "set_tests_properties([=[${name}]=] PROPERTIES LABELS unit TIMEOUT 600 ENVIRONMENT "
           "[=[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}]=])\n")
  endforeach()
endforeach()
file(WRITE "${OUTPUT}" "${content}")
