# Forged messages (results from tasks that are no members, loss reports that
# do not come from a daemon, to the master and to a worker) and broken
# results (short, without values, with another count than the others).
add_gtest(trust_test SOURCES trust_test.cpp
  LIBS communicate records LABELS loss pvm
  DEPENDS worktest_master worktest_worker worktest_rogue TIMEOUT 120)
