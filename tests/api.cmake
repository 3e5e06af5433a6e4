# The library's interfaces for C and Fortran workers: their records and
# their refusals, run directly and as workers of the master.
add_gtest(api_test SOURCES api_test.cpp
  LIBS communicate records LABELS api pvm DEPENDS master worktest_master capi_worker fortran_worker f77_worker TIMEOUT 120)
target_compile_definitions(api_test PRIVATE
  API_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
