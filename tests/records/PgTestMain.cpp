// The tests that need a PostgreSQL server run in one throw-away cluster per run of this binary.
#include <gtest/gtest.h>

#include "PgCluster.h"

int main(int argc, char** argv) {
  RunInThrowAwayCluster(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
