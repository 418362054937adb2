# The program's version text: the project's VERSION and, in a git checkout,
# the commit it was configured from ("1.0.0 (git abc1234)"). Taken at
# configure time, so that a commit elsewhere in the tree does not rebuild and
# relink every program; packaging/bundle.sh warns when a build folder's
# commit is not the checkout's.
set(VEXA_VERSION ${PROJECT_VERSION})
set(VEXA_GIT_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE VEXA_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE git_status)
  if(NOT git_status EQUAL 0)
    set(VEXA_GIT_COMMIT "")
  endif()
endif()
if(VEXA_GIT_COMMIT)
  set(VEXA_VERSION_TEXT "${VEXA_VERSION} (git ${VEXA_GIT_COMMIT})")
else()
  set(VEXA_VERSION_TEXT "${VEXA_VERSION}")
endif()
message(STATUS "Version: ${VEXA_VERSION_TEXT}")
