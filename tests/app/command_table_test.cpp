// The application's command table against the list of every command the pages call.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "command_rows.hpp"
#include "commands/mod.hpp"

namespace qh {
namespace {

using commands::Kind;
using test::ExpectedRow;
const auto& kExpected = test::kExpectedRows;

TEST(CommandTable, TheListHoldsEveryCommandOnceWithTheRightCountsOfKinds) {
  std::map<Kind, int> kinds;
  std::set<std::string> names;
  for (const auto& row : kExpected) {
    kinds[row.kind]++;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
  EXPECT_EQ(names.size(), 155u);
  EXPECT_EQ(kinds[Kind::Sync], 96);
  EXPECT_EQ(kinds[Kind::Inline], 6);
  EXPECT_EQ(kinds[Kind::Async], 49);
  EXPECT_EQ(kinds[Kind::AsyncOwn], 4);
}

// Every row of the application's table has its kind, its argument keys and types in order and its
// result exactly as the pages expect.
TEST(CommandTable, EveryRowMatchesItsKindArgumentsAndResult) {
  std::map<std::string, const ExpectedRow*> expected;
  for (const auto& row : kExpected) expected[row.name] = &row;
  auto table = commands::build_command_table();
  ASSERT_GT(table->size(), 0u);
  for (const auto& row : table->rows()) {
    if (row.name.starts_with("plugin:")) continue;  // the shell's own facilities, not page commands
    SCOPED_TRACE(row.name);
    auto it = expected.find(row.name);
    ASSERT_NE(it, expected.end()) << "not a command of the pages";
    EXPECT_EQ(row.kind, it->second->kind) << to_string(row.kind);
    // Every row declares what it takes, so that the bridge refuses what a body takes undeclared.
    EXPECT_TRUE(row.described);
    EXPECT_EQ(row.describe_args(), it->second->args);
    EXPECT_EQ(row.result, it->second->result);
    // Exactly one body; a coroutine body only for async rows.
    EXPECT_NE(static_cast<bool>(row.body), static_cast<bool>(row.co_body));
    if (row.co_body) {
      EXPECT_TRUE(row.kind == Kind::Async || row.kind == Kind::AsyncOwn);
    }
  }
}

}  // namespace
}  // namespace qh
