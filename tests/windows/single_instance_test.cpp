#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/uuid.hpp"
#include "platform/windows/single_instance.hpp"

namespace qh::platform::windows {
namespace {

std::string fresh_identifier() { return "QuillharborTest-" + Uuid::new_v4().to_string(); }

TEST(WindowsSingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  const std::string id = fresh_identifier();
  auto first = SingleInstance::acquire(id, {"first"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);

  auto received = std::async(std::launch::async, [&] { return (*first)->accept_one(); });
  const std::vector<std::string> args = {"--open", "C:\\Notes\\visit note.txt", "Grüße"};
  auto second = SingleInstance::acquire(id, args);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);  // the running instance took the launch

  const auto handover = received.get();
  ASSERT_TRUE(handover);
  EXPECT_EQ(handover->args, args);
  EXPECT_FALSE(handover->cwd.empty());

  // The pipe serves the next launch too.
  auto again = std::async(std::launch::async, [&] { return (*first)->accept_one(); });
  ASSERT_TRUE(SingleInstance::acquire(id, {"third"}));
  const auto third = again.get();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->args, std::vector<std::string>{"third"});
}

TEST(WindowsSingleInstance, TheLockIsFreeAgainOnceTheFirstInstanceEnds) {
  const std::string id = fresh_identifier();
  {
    auto first = SingleInstance::acquire(id, {});
    ASSERT_TRUE(first && *first);
  }
  auto next = SingleInstance::acquire(id, {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(*next);
}

TEST(WindowsSingleInstance, StopEndsAWaitingAccept) {
  auto first = SingleInstance::acquire(fresh_identifier(), {});
  ASSERT_TRUE(first && *first);
  auto waiting = std::async(std::launch::async, [&] { return (*first)->accept_one(); });
  (*first)->stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE((*first)->accept_one());
}

TEST(WindowsHandover, MalformedMessagesAreRefused) {
  EXPECT_EQ(decode_handover(encode_handover({{"a", "b c"}, "C:\\"}))->args, (std::vector<std::string>{"a", "b c"}));
  for (const char* bad : {"", "[]", "{\"args\":\"x\",\"cwd\":\"\"}", "{\"args\":[1],\"cwd\":\"\"}", "{\"args\":[]}",
                          "{\"args\":[],\"cwd\":5}", "{not json"}) {
    EXPECT_FALSE(decode_handover(bad)) << bad;
  }
}

}  // namespace
}  // namespace qh::platform::windows
