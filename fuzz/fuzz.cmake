# Included at the end of project() by the "fuzz" preset (CMAKE_PROJECT_INCLUDE), before any
# library is defined: every C++ file is then compiled with block coverage, every executable links
# the AFL++ shim, and fuzz/ is added once the libraries it tests exist.
#
# Why this way: g++ 12 cannot use Debian's afl-g++-fast (its plugin was built for another gcc
# patch level), so g++'s -fsanitize-coverage=trace-pc feeds AFL++'s map through afl_shim.c, and
# the libraries' own CMake lists stay as they are.

set(QUORVEL_AFL_DIR /usr/lib/afl CACHE PATH "Where AFL++ keeps its run-time objects")
if(NOT EXISTS ${QUORVEL_AFL_DIR}/afl-compiler-rt.o OR NOT EXISTS ${QUORVEL_AFL_DIR}/libAFLDriver.a)
  message(FATAL_ERROR "the fuzz build needs AFL++ (Debian package afl++) in ${QUORVEL_AFL_DIR}")
endif()

# Created before any compile option is added, so the shim has neither coverage nor sanitizers.
add_library(quorvel_afl_shim STATIC ${CMAKE_CURRENT_LIST_DIR}/afl_shim.c)
target_link_libraries(quorvel_afl_shim PUBLIC ${QUORVEL_AFL_DIR}/afl-compiler-rt.o)

add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage=trace-pc>)
link_libraries(quorvel_afl_shim)

# A deferred call may not add a subdirectory, so the targets' list is included in the top one.
# A deferred call reads its arguments when it runs, so the path is written into it now.
cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL include [[${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt]])")
