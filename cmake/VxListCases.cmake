# cmake -DVX_INCLUDE=<program>[1]_include.cmake -P VxListCases.cmake: lists the cases of one test program as CTest
# does at its start (the file gtest_discover_tests() wrote runs the program once and keeps its list until it is
# rebuilt), so that scripts/test.sh lists every program's at once instead of CTest one after another. The tests
# the list declares mean nothing here.
# CMake's discovery module runs a discovery of its own when it is read in script mode, which this is not for.
unset(CMAKE_SCRIPT_MODE_FILE)
function(add_test)
endfunction()
function(set_tests_properties)
endfunction()
include(${VX_INCLUDE})
