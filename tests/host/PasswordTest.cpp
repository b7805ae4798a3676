#include "PasswordUnit.h"

#include <gtest/gtest.h>

#include "SysOptionUnit.h"
#include "TempDir.h"

namespace {

TEST(Password, HashIsSaltedMarkedAndVerifies) {
  const std::string a = HashPassword("s3cret 密码");
  const std::string b = HashPassword("s3cret 密码");
  EXPECT_TRUE(IsHashedPassword(a));
  EXPECT_NE(a, b);  // salted
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  EXPECT_TRUE(VerifyPassword(a, "s3cret 密码"));
  EXPECT_FALSE(VerifyPassword(a, "s3cret"));
  EXPECT_FALSE(VerifyPassword(a, ""));
}

TEST(Password, PlainStoredValueIsComparedExactly) {
  EXPECT_FALSE(IsHashedPassword("mezrik"));
  EXPECT_TRUE(VerifyPassword("mezrik", "mezrik"));
  EXPECT_FALSE(VerifyPassword("mezrik", "Mezrik"));
  EXPECT_FALSE(VerifyPassword("mezrik", "mezri"));
  EXPECT_TRUE(VerifyPassword("", ""));
}

TEST(Password, StoredHashedAndReadBack) {
  TempDir dir;
  TSysOption sys(dir.File("Option.ini"));
  sys.Load();
  EXPECT_TRUE(VerifyPassword(sys.Password, DefaultAdminPassword()));
  sys.Password = HashPassword("new one");
  sys.Save();
  EXPECT_EQ(ReadAll(dir.File("Option.ini")).find("new one"), std::string::npos);
  TSysOption reread(dir.File("Option.ini"));
  reread.Load();
  EXPECT_TRUE(VerifyPassword(reread.Password, "new one"));
  EXPECT_FALSE(VerifyPassword(reread.Password, DefaultAdminPassword()));
}

}  // namespace
