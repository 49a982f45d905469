# The tests' stand-in for the user's home and runtime directory (see
# qev_test_environment_list in QevHelpers.cmake).
#   cmake -DMODE=prepare -DDIR=<dir> -P user_state_guard.cmake   empties it
#   cmake -DMODE=check -DDIR=<dir> -P user_state_guard.cmake     fails when a
#                                                                test wrote there
if(MODE STREQUAL "prepare")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR}/home ${DIR}/run)
elseif(MODE STREQUAL "check")
  file(GLOB_RECURSE written LIST_DIRECTORIES true RELATIVE ${DIR} ${DIR}/home/* ${DIR}/run/*)
  if(written)
    string(REPLACE ";" "\n  " listed "${written}")
    message(FATAL_ERROR "A test wrote into the user's home, state root or runtime directory "
                        "(stand-in ${DIR}):\n  ${listed}")
  endif()
  message(STATUS "nothing was written into the user's home, state root or runtime directory")
else()
  message(FATAL_ERROR "MODE must be prepare or check")
endif()
