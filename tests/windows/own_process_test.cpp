#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/os_process.hpp"
#include "core/private_dir.hpp"
#include "core/utf8_path.hpp"
#include "core/uuid.hpp"
#include "platform/child_process.hpp"
#include "platform/opener.hpp"
#include "platform/own_process.hpp"
#include "platform/shell.hpp"
#include "platform/windows/shell_opener.hpp"
#include "platform/windows/wide.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

// The program's own process, its folders and its environment on Windows, with names in other
// scripts: the ANSI code page of a Western system holds none of them, so every one that reaches
// the system as narrow text comes back mangled.

namespace qh::platform {
namespace {

namespace fs = std::filesystem;

// "Zoë 中文" in UTF-8, and in UTF-16.
const std::string kForeign = "Zo\xC3\xAB \xE4\xB8\xAD\xE6\x96\x87";
const std::wstring kForeignWide = L"Zo\u00EB \u4E2D\u6587";

fs::path child_helper_program() { return QH_CHILD_HELPER; }

std::vector<std::string> lines_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(WindowsOwnProcess, APathAndArgumentsInOtherScriptsReachTheProgramWhole) {
  test::TempDir temp;
  const fs::path folder = temp.path() / kForeignWide;
  fs::create_directory(folder);
  const fs::path program = folder / L"helper \u00E9.exe";
  fs::copy_file(child_helper_program(), program);
  // The program with the libraries it links, as installed beside it (the speech engine's CPU
  // modules, which it loads only when it transcribes, stay behind).
  for (const auto& entry : fs::directory_iterator(child_helper_program().parent_path())) {
    const auto name = entry.path().filename().wstring();
    if (entry.path().extension() == L".dll" && !name.starts_with(L"ggml-cpu-")) {
      fs::copy_file(entry.path(), folder / entry.path().filename());
    }
  }
  const fs::path out = folder / L"out.txt";
  // Spaces, quotes and backslashes before a quote and at the end: the command line's own rules.
  const std::vector<std::string> args = {"own-process", path_to_utf8(out), kForeign, "two words",
                                         "say \"hi\"",  "back\\\\\"slash", "end\\"};
  auto child = make_process_spawner()->spawn({program, args, {}, false});
  ASSERT_TRUE(child) << child.error();
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->code, 0);

  const auto lines = lines_of_file(out);
  ASSERT_EQ(lines.size(), args.size() + 2);
  EXPECT_EQ(path_from_utf8(lines[0]), program);
  EXPECT_EQ(path_from_utf8(lines[1]), program);  // the program as it was started
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[i + 2], args[i]) << i;
}

TEST(WindowsOwnProcess, TheCommandLineOfThisProcessStartsWithItsProgram) {
  const auto args = process_command_line();
  ASSERT_FALSE(args.empty());
  const auto exe = current_executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(fs::path(path_from_utf8(args[0])).filename(), exe->filename());
}

TEST(WindowsKnownFolders, TheDataFolderIsTheIdentifiersFolderOfTheRoamingApplicationData) {
  wchar_t* roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming)));
  const fs::path expected = fs::path(roaming) / kForeignWide;
  ::CoTaskMemFree(roaming);
  EXPECT_EQ(default_app_data_dir(kForeign), expected);
  EXPECT_EQ(default_app_data_dir("com.quillharbor.desktop").filename(), fs::path(L"com.quillharbor.desktop"));
  EXPECT_TRUE(default_app_data_dir("x").is_absolute());
}

TEST(WindowsEnvironment, ValuesComeAsUtf8) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QH_TEST_FOREIGN", kForeignWide.c_str()));
  EXPECT_EQ(environment_variable("QH_TEST_FOREIGN"), kForeign);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QH_TEST_FOREIGN", L""));
  EXPECT_EQ(environment_variable("QH_TEST_FOREIGN"), "");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QH_TEST_FOREIGN", nullptr));
  EXPECT_EQ(environment_variable("QH_TEST_FOREIGN"), std::nullopt);
  // A value longer than any first guess of a buffer.
  const std::wstring long_value(5000, L'\u00E9');
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QH_TEST_FOREIGN", long_value.c_str()));
  EXPECT_EQ(environment_variable("QH_TEST_FOREIGN"), windows::narrow(long_value));
  ::SetEnvironmentVariableW(L"QH_TEST_FOREIGN", nullptr);
}

TEST(WindowsPathHold, AHoldEndsWithTheProcessThatHeldIt) {
  test::TempDir temp;
  const fs::path dir = temp.path() / kForeignWide;
  fs::create_directory(dir);
  const std::string event_name = "Local\\qh-test-held-" + Uuid::new_v4().to_string();
  const HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, windows::widen(event_name).c_str());
  ASSERT_NE(held, nullptr);
  auto child =
      make_process_spawner()->spawn({child_helper_program(), {"hold", path_to_utf8(dir), event_name}, {}, false});
  ASSERT_TRUE(child) << child.error();
  // The wait only keeps a broken child from holding up the suite.
  ASSERT_EQ(::WaitForSingleObject(held, 60'000), WAIT_OBJECT_0);
  ::CloseHandle(held);

  auto taken = PathHold::take(dir, PathHold::Target::Directory);
  ASSERT_TRUE(taken.has_value()) << taken.error().reason();
  EXPECT_FALSE(taken->has_value());

  ASSERT_TRUE((*child)->kill());
  ASSERT_TRUE((*child)->wait());
  auto after = PathHold::take(dir, PathHold::Target::Directory);
  ASSERT_TRUE(after.has_value()) << after.error().reason();
  EXPECT_TRUE(after->has_value());
}

// Gives Everyone read access to the file (an entry of its own in the access list).
void let_everyone_read(const fs::path& path) {
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &old_dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_READ;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  wchar_t everyone[] = L"EVERYONE";
  entry.Trustee.ptstrName = everyone;
  PACL new_dacl = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &entry, old_dacl, &new_dacl), ERROR_SUCCESS);
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, new_dacl, nullptr),
            ERROR_SUCCESS);
  ::LocalFree(new_dacl);
  ::LocalFree(descriptor);
}

TEST(WindowsOwnerOnly, AnotherEntryIsSeenAndTakenAway) {
  test::TempDir temp;
  const fs::path file = temp.path() / kForeignWide;
  std::ofstream(file) << "secret";
  let_everyone_read(file);
  auto before = examine_nofollow(file);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->owned_by_user);
  ASSERT_TRUE(before->others_may_enter);
  EXPECT_FALSE(before->others_may_write);

  ASSERT_TRUE(make_owner_only(file, PathKind::File).has_value());
  auto after = examine_nofollow(file);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->others_may_enter);
  EXPECT_TRUE(test::only_the_owner_may_open(file));
}

TEST(WindowsShellOpener, HandsNothingButWebAndMailAddressesToTheShell) {
  windows::ShellOpener opener;
  // Each would start a program or open a file if it reached ShellExecuteW.
  for (const char* url : {"C:\\Windows\\System32\\calc.exe", "file:///C:/Windows/System32/calc.exe", "calc.exe",
                          "ms-settings:privacy-microphone", "https://example.test/a b"}) {
    EXPECT_FALSE(opener.open_url(url)) << url;
  }
}

}  // namespace
}  // namespace qh::platform
