// One Qt application for the whole run, as the program has: the tests drive
// real widgets on the offscreen platform.
#include <gtest/gtest.h>

#include <cstdlib>

#include "UiSupport.h"

TQtApplication* TestApplication = nullptr;

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  TQtApplication application(argc, argv);
  TestApplication = &application;
  return RUN_ALL_TESTS();
}
