# Writes the package's generated modules, _constants.py and
# _pool_settings.py, into <PYTHON_DIR>/communicate/ outside a CMake build,
# for setup.py (pip install):
#   cmake -DPYTHON_DIR=<dir> -DWORK_DIR=<scratch dir> -P generate_constants.cmake
# The C and Fortran files that the same generator writes go to WORK_DIR.
cmake_minimum_required(VERSION 3.25)
foreach(variable PYTHON_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "generate_constants.cmake needs -D${variable}=<directory>")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../communicate/constants/generate.cmake)
generate_constants(${WORK_DIR}/c ${WORK_DIR}/fortran ${PYTHON_DIR})
