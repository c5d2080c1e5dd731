/*
 * Checks that text-to-integer conversion reads one leading decimal integer after leading white
 * space and ignores what follows. It answers 0, or the caller's default, when the text holds no
 * number of the target type. It also checks decimal output of unsigned values.
 */
#include "core/base/safe_convert.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SafeConvert, ReadsLeadingInteger) {
  struct {
    const char* text;
    int value;
  } cases[] = {
      {"42", 42},         {" 42", 42}, {"\t-17abc", -17}, {"abc", 0}, {"", 0}, {"2147483647", 2147483647},
      {"2147483648", 0},  // outside int
      {"-2147483649", 0}, {"0x1F", 0},
  };
  // The template call is in parentheses so its comma doesn't split the macro's arguments; a
  // failure prints the input text.
  for (const auto& c : cases) EXPECT_EQ((Safe_Convert<int, std::string>(c.text)), c.value) << c.text;
}

TEST(SafeToInteger, DefaultWhenNoNumberOfTheType) {
  EXPECT_EQ(Safe_ToInteger<unsigned short>("8080", 1), 8080);
  EXPECT_EQ(Safe_ToInteger<unsigned short>("8080x", 1), 8080);
  EXPECT_EQ(Safe_ToInteger<unsigned short>("65535", 1), 65535);
  // 70000 is above 65535, the unsigned short maximum, so the default 1 comes back.
  EXPECT_EQ(Safe_ToInteger<unsigned short>("70000", 1), 1);
  EXPECT_EQ(Safe_ToInteger<unsigned short>("65536", 1), 1);
  EXPECT_EQ(Safe_ToInteger<unsigned short>("", 30080), 30080);
  EXPECT_EQ(Safe_ToInteger<unsigned short>("port", 7), 7);
  EXPECT_EQ(Safe_ToInteger<int>("-5", 1), -5);
  EXPECT_EQ(Safe_ToInteger<int>(" 12 34", 1), 12);
  EXPECT_EQ(Safe_ToInteger<int>("3000000000", 9), 9);
  // The same text is above the int maximum 2147483647 but within the unsigned int maximum
  // 4294967295, so it converts here.
  EXPECT_EQ(Safe_ToInteger<unsigned int>("3000000000", 9), 3000000000u);
  EXPECT_EQ(Safe_ToInteger<unsigned int>("5000000000", 9), 9u);
}

TEST(SafeToString, Decimal) {
  EXPECT_EQ(Safe_ToString<unsigned int>(0), "0");
  EXPECT_EQ(Safe_ToString<unsigned int>(4294967295u), "4294967295");
}

}  // namespace
