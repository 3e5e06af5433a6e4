# The master's output when it cannot reach its destination (a full device or
# disk, a read-only or blocked run directory, a closed standard output, the
# workers' output directory on a full disk) and its end on termination
# signals, end to end on a private virtual machine with real workers.
add_gtest(output_master_test SOURCES output_master_test.cpp
  LIBS communicate records LABELS output pvm DEPENDS master torvo worktest_rogue TIMEOUT 180)
target_compile_definitions(output_master_test PRIVATE
                           OUTPUT_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
