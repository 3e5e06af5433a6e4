# Stalls and replacements in the job queue: job timeouts on a stopped
# worker, copies of straggling jobs, replaced workers.
add_gtest(stall_test SOURCES stall_test.cpp
  LIBS communicate records LABELS loss pvm
  DEPENDS worktest_master worktest_worker TIMEOUT 120)
