# The rule of tests/posix_need.cmake on made-up test files: each case is a
# file's text and whether it needs POSIX; headers of tests/ are followed.
#   cmake -DWORK_DIR=<empty folder to write into> -P posix_need_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/posix_need.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(PROJECT_SOURCE_DIR ${WORK_DIR})
set(tests ${WORK_DIR}/tests)

# Headers the cases include: one of tests/support that needs POSIX through
# another, one beside the cases, and two that include each other.
file(WRITE ${tests}/support/forks.h "#include <sys/wait.h>\n")
file(WRITE ${tests}/support/uses_forks.h "#include <string>\n#include \"support/forks.h\"\n")
file(WRITE ${tests}/support/plain.h "#include <boost/asio/ip/tcp.hpp>\n#include \"net/connection.h\"\n")
file(WRITE ${tests}/folder/fixture.h "#include \"emulator/push_server.h\"\n")
file(WRITE ${tests}/support/cycle_a.h "#include \"support/cycle_b.h\"\n")
file(WRITE ${tests}/support/cycle_b.h "#include \"support/cycle_a.h\"\n#include <vector>\n")

# name|text|needs POSIX ("\n" between lines)
set(cases
  "plain|#include <gtest/gtest.h>\n#include <string>\n#include \"util/time.h\"|FALSE"
  "poll|#include <gtest/gtest.h>\n#include <poll.h>|TRUE"
  "socket|#include <sys/socket.h>|TRUE"
  "indented|#  include <unistd.h>|TRUE"
  "netinet|#include <netinet/tcp.h>|TRUE"
  "emulator|#include \"emulator/local_service.h\"|TRUE"
  "supportPosix|#include \"support/uses_forks.h\"|TRUE"
  "supportPlain|#include \"support/plain.h\"|FALSE"
  "besideFixture|#include \"fixture.h\"|TRUE"
  "cycle|#include \"support/cycle_a.h\"|FALSE"
  "commentOnly|// needs <poll.h> on Linux only\n#include <chrono>|FALSE"
  "lookalike|#include <unistd_like.h>\n#include \"my_emulator/x.h\"|FALSE")
set(failures 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 text)
  list(GET parts 2 expected)
  set(file ${tests}/folder/${name}_test.cpp)
  file(WRITE ${file} "${text}\n")
  tarvo_needs_posix(answer ${file})
  if(NOT answer STREQUAL expected)
    message(SEND_ERROR "${name}: needs POSIX ${answer}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
list(LENGTH cases count)
message(STATUS "posix need: ${count} cases, ${failures} wrong")
