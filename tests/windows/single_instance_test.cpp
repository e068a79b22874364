/*
 * Runs first and later launches of SingleInstance inside one process, with accept_one() waiting on
 * a second thread while the test's thread makes the next launch. The result of acquire() has three
 * outcomes: an error, a pointer to the instance when this launch became it, or an empty pointer
 * when a running instance took the arguments. That is why the tests check both the result and the
 * pointer inside it. The remaining tests look at the names, the lock's access list, the pipe's
 * owner and the message format.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/uuid.hpp"
#include "platform/windows/owner_only_security.hpp"
#include "platform/windows/single_instance.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {
namespace {

// A new name for each call keeps the tests apart from one another and from a running program.
std::string fresh_identifier() { return "QuillharborTest-" + Uuid::new_v4().to_string(); }

TEST(WindowsSingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  const std::string id = fresh_identifier();
  auto first = SingleInstance::acquire(id, {"first"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);

  // accept_one() blocks until a launch arrives, so it needs a thread of its own while this one
  // makes that launch.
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
    // The instance lives only in this block; leaving it destroys the instance and with it the hold
    // on the lock.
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
  // stop() may come before or after this thread enters accept_one(); both orders have to end with
  // an empty result, and a call made after stop() returns empty as well.
  auto waiting = std::async(std::launch::async, [&] { return (*first)->accept_one(); });
  (*first)->stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE((*first)->accept_one());
}

// Returns the SID in its S-1-... form, or an empty string on failure. The system allocates the
// text, so it is copied before LocalFree.
std::wstring user_sid_text() {
  auto sid = current_user_sid();
  wchar_t* text = nullptr;
  if (sid.empty() || !::ConvertSidToStringSidW(sid.data(), &text)) return {};
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// Another user cannot take the names first nor open the objects: both names carry this user's SID
// and this session's id, and the lock is open to this user alone.
TEST(WindowsSingleInstance, TheNamesAndTheLockAreThisUsersInThisSession) {
  const std::wstring sid = user_sid_text();
  ASSERT_FALSE(sid.empty());
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  const std::string id = fresh_identifier();
  const std::wstring suffix = sid + L"-" + std::to_wstring(session);
  EXPECT_EQ(SingleInstance::pipe_name(id), L"\\\\.\\pipe\\" + widen(id) + L"-" + suffix);
  EXPECT_EQ(SingleInstance::lock_name(id), L"Local\\" + widen(id) + L"-single-instance-" + suffix);

  auto first = SingleInstance::acquire(id, {});
  ASSERT_TRUE(first && *first);
  // READ_CONTROL is the right that reading the access list needs.
  HANDLE lock = ::OpenMutexW(READ_CONTROL, FALSE, SingleInstance::lock_name(id).c_str());
  ASSERT_NE(lock, nullptr) << ::GetLastError();
  // Points into the descriptor, as does the entry read from it below, so the descriptor is freed
  // only after the last comparison.
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(lock, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
            ERROR_SUCCESS);
  ::CloseHandle(lock);
  // A null access list would mean access for everyone, unlike an empty one, which lets nobody in.
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  auto user = current_user_sid();
  // The SID is stored inside the entry itself; SidStart is merely its first part, so its address
  // serves as the SID's.
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, user.data()));
  ::LocalFree(descriptor);
}

// An instance on its way out takes no launch: the launch waits for its lock and becomes the next
// instance (what a restart needs), instead of being handed to it and lost.
TEST(WindowsSingleInstance, ALaunchWaitsForARetiredInstanceToEndAndTakesOver) {
  const std::string id = fresh_identifier();
  auto first = SingleInstance::acquire(id, {});
  ASSERT_TRUE(first && *first);
  (*first)->retire();
  EXPECT_FALSE((*first)->accept_one());
  // This launch may begin before or after the reset below; either way it has to end up as the
  // instance.
  auto next = std::async(std::launch::async, [&] { return SingleInstance::acquire(id, {"--after-restart"}); });
  first->reset();  // the old process ends
  auto taken = next.get();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(*taken);

  // And it serves the launches after it.
  auto received = std::async(std::launch::async, [&] { return (*taken)->accept_one(); });
  auto later = SingleInstance::acquire(id, {"later"});
  ASSERT_TRUE(later) << later.error();
  EXPECT_FALSE(*later);
  const auto handover = received.get();
  ASSERT_TRUE(handover);
  EXPECT_EQ(handover->args, std::vector<std::string>{"later"});
}

// A pipe of the instance's name made by another user (here owned by LocalSystem) gets no launch:
// the launch's arguments and folder would go to that user's program.
TEST(WindowsSingleInstance, ALaunchIsNotHandedToAPipeOfAnotherUser) {
  const std::string id = fresh_identifier();
  // Takes the lock's name first, so that the launch below looks for a running instance instead of
  // becoming one.
  HANDLE lock = ::CreateMutexW(nullptr, FALSE, SingleInstance::lock_name(id).c_str());
  ASSERT_NE(lock, nullptr);
  PSID system = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-18", &system));
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, system, FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, FALSE, nullptr, FALSE));  // open to everyone
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  // Giving an object a foreign owner normally takes a privilege, so this call can fail for an
  // ordinary account.
  HANDLE squatter = ::CreateNamedPipeW(SingleInstance::pipe_name(id).c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 65536, 0, &attributes);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR read_back = nullptr;
  // A created pipe does not prove that the requested owner was kept, so the owner is read back and
  // compared. It points into read_back, which is therefore freed afterwards.
  const bool foreign = squatter != INVALID_HANDLE_VALUE &&
                       ::GetSecurityInfo(squatter, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                         nullptr, nullptr, &read_back) == ERROR_SUCCESS &&
                       owner != nullptr && ::EqualSid(owner, system);
  if (read_back != nullptr) ::LocalFree(read_back);
  ::LocalFree(system);
  if (!foreign) {
    if (squatter != INVALID_HANDLE_VALUE) ::CloseHandle(squatter);
    ::CloseHandle(lock);
    GTEST_SKIP() << "this system does not let the test make a pipe owned by another account";
  }
  auto launch = SingleInstance::acquire(id, {"--open", "C:\\Notes\\visit.txt"});
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), "Could not reach the running instance: its pipe belongs to another user");
  ::CloseHandle(squatter);
  ::CloseHandle(lock);
}

TEST(WindowsHandover, MalformedMessagesAreRefused) {
  EXPECT_EQ(decode_handover(encode_handover({{"a", "b c"}, "C:\\"}))->args, (std::vector<std::string>{"a", "b c"}));
  // In turn: no text, no object, args that is no list, an argument that is no string, a missing
  // cwd, a cwd that is no string, and broken JSON.
  for (const char* bad : {"", "[]", "{\"args\":\"x\",\"cwd\":\"\"}", "{\"args\":[1],\"cwd\":\"\"}", "{\"args\":[]}",
                          "{\"args\":[],\"cwd\":5}", "{not json"}) {
    EXPECT_FALSE(decode_handover(bad)) << bad;
  }
}

}  // namespace
}  // namespace qh::platform::windows
