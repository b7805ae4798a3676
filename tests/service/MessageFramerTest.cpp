#include "MessageFramer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Result = TMessageFramer::TResult;
constexpr size_t kMax = TMessageFramer::kMaxMessage;

struct FramerCase {
  const char* name;
  std::vector<std::string> segments;
  std::vector<std::string> messages;  // taken after all segments arrived
  Result last;                        // what the call after the last message gives
};

std::string Nul() { return std::string(1, '\0'); }

class FramerTable : public ::testing::TestWithParam<FramerCase> {};

// Feeds the segments one by one, taking messages as they become whole, the
// way the listener drives the framer.
TEST_P(FramerTable, FramesAsOneRequestPerSegmentWould) {
  const FramerCase& c = GetParam();
  TMessageFramer framer;
  std::vector<std::string> got;
  Result result = Result::NeedMore;
  for (const auto& segment : c.segments) {
    framer.Append(segment);
    std::string message;
    while ((result = framer.Next(message)) == Result::Message) got.push_back(message);
    if (result == Result::TooLong) break;
  }
  EXPECT_EQ(got, c.messages);
  EXPECT_EQ(result, c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramerTable,
    ::testing::Values(
        FramerCase{"LoneNul", {Nul()}, {""}, Result::NeedMore},
        FramerCase{"SplitMessage", {"<Req", "uest/", ">" + Nul()}, {"<Request/>"}, Result::NeedMore},
        FramerCase{"SeveralInOneSegment", {"a" + Nul() + "bc" + Nul() + Nul()}, {"a", "bc", ""}, Result::NeedMore},
        FramerCase{"TailStaysForNext", {"a" + Nul() + "b", "c" + Nul()}, {"a", "bc"}, Result::NeedMore},
        FramerCase{"ExactlyTheLimit", {std::string(kMax, 'x') + Nul()}, {std::string(kMax, 'x')}, Result::NeedMore},
        // A full buffer without its NUL yet is still allowed to finish.
        FramerCase{"LimitThenNulLater", {std::string(kMax, 'x'), Nul() + "y" + Nul()},
                   {std::string(kMax, 'x'), "y"}, Result::NeedMore},
        FramerCase{"OneOverWithNul", {std::string(kMax + 1, 'x') + Nul()}, {}, Result::TooLong},
        FramerCase{"OneOverNoNulYet", {std::string(kMax + 1, 'x')}, {}, Result::TooLong},
        FramerCase{"OverAcrossSegments", {std::string(kMax, 'x'), "x", Nul()}, {}, Result::TooLong},
        // Messages before the long one are delivered; nothing after it is.
        FramerCase{"GoodThenTooLong", {"ok" + Nul() + std::string(kMax + 1, 'x') + Nul() + "late" + Nul()},
                   {"ok"}, Result::TooLong}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(MessageFramer, StaysFailedAfterTooLong) {
  TMessageFramer framer;
  std::string message;
  framer.Append(std::string(kMax + 1, 'x'));
  ASSERT_EQ(framer.Next(message), Result::TooLong);
  framer.Append("fine" + Nul());
  EXPECT_EQ(framer.Next(message), Result::TooLong);
  EXPECT_EQ(framer.Buffered(), 0u);
}

}  // namespace
