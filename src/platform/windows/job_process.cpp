// Child processes on Windows: each child is started suspended, put into one job object of this
// program that kills every process in it when the program's last handle to it closes (so children
// end with the program, even when it crashes), then resumed.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <map>
#include <mutex>

#include "platform/child_process.hpp"
#include "platform/windows/run_key_autostart.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform {

namespace {

using windows::error_text;
using windows::widen;

HANDLE kill_on_close_job() {
  // The static is set up once, even when several threads spawn at the same time, and a null from a
  // failed creation is kept as well, so later spawns fail too.
  static const HANDLE job = [] {
    // Null security attributes make the handle non-inheritable. A child that inherited it would
    // hold the job open after the program's end, and the kill on close would not happen.
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr) return h;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return h;  // kept open for the life of the program
  }();
  return job;
}

// The caller's environment with `extra` added or replacing the same names (names compare without
// case, as Windows does), as a sorted block of NUL-terminated "NAME=value" strings.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; }
  };
  // The map gives both the sorting and the caseless match. Assigning to a name already present
  // keeps the first spelling: with "Path" in the environment, an extra "PATH" changes the value
  // but the entry stays "Path".
  std::map<std::wstring, std::wstring, NoCase> vars;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // Searching from index 1 skips a leading '='. "=C:=C:\dir" is cut at index 3 into the name
      // "=C:" and the value "C:\dir"; an entry without a later '=' is left out.
      const auto eq = entry.find(L'=', 1);  // names like "=C:" start with '='
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : extra) vars[widen(name)] = widen(value);
  std::wstring block;
  // Each entry ends in its own NUL and one more closes the block, so A=1 and B=2 become
  // "A=1\0B=2\0\0".
  for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
  block += L'\0';
  return block;
}

// Owns the process handle until destruction. While it is open, Windows does not give the process
// id to another process, so comparing ids in listens_on() stays valid after the child has ended.
class JobChild final : public ChildProcess {
 public:
  JobChild(HANDLE process, DWORD id) : process_(process), id_(id) {}
  ~JobChild() override { ::CloseHandle(process_); }

  int id() const override { return static_cast<int>(id_); }

  Result<std::optional<ExitStatus>> try_wait() override {
    // A zero time-out only asks for the state: an empty optional means still running, which is not
    // an error.
    const DWORD rc = ::WaitForSingleObject(process_, 0);
    if (rc == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (rc != WAIT_OBJECT_0) return Err(error_text(::GetLastError()));
    return std::optional<ExitStatus>(exit_status());
  }

  // Ends this process alone; processes it started stay in the job. A child that has already ended
  // counts as success.
  Status kill() override {
    if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return {};
    if (!::TerminateProcess(process_, 1)) {
      const DWORD code = ::GetLastError();
      // The child may end by itself between the first check and TerminateProcess, which then
      // fails. The second check turns that case into success, and the code saved before it is the
      // one reported otherwise.
      if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return {};
      return Err(error_text(code));
    }
    ::WaitForSingleObject(process_, INFINITE);
    return {};
  }

  // Looks only at IPv4 listeners owned by this very process; a listener of a grandchild, or one on
  // IPv6 alone, gives false.
  Result<bool> listens_on(std::uint16_t port) override {
    ULONG size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    // The first call only yields the size needed. The table can grow before the second call, so
    // 4096 spare bytes leave room for about 170 more rows of 24 bytes.
    std::vector<unsigned char> buffer(size + 4096);
    size = static_cast<ULONG>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc != NO_ERROR) return Err(error_text(rc));
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      // The row holds the port in network byte order: 8080 (0x1F90) is stored as 0x901F and must
      // be swapped before comparing.
      if (row.dwOwningPid == id_ && ::ntohs(static_cast<u_short>(row.dwLocalPort)) == port) return true;
    }
    return false;
  }

  Result<ExitStatus> wait() override {
    if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return Err(error_text(::GetLastError()));
    return exit_status();
  }

 private:
  ExitStatus exit_status() const {
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    ExitStatus status;
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    status.code = static_cast<int>(code);
    return status;
  }

  HANDLE process_;
  DWORD id_;
};

class JobSpawner final : public ProcessSpawner {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) override {
    HANDLE job = kill_on_close_job();
    if (job == nullptr) return Err("Could not create the job object for child processes.");
    // The program is quoted because its path may hold spaces. The string is not const because
    // CreateProcessW may write into the command line buffer.
    std::wstring command = L"\"" + options.program.wstring() + L"\"";
    for (const auto& arg : options.args) command += L" " + widen(windows::command_line_quote(arg));
    std::wstring environment = environment_block(options.extra_env);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE null_device = INVALID_HANDLE_VALUE;
    if (options.null_output) {
      // The TRUE makes the NUL handle inheritable; without it the child could not use it as its
      // output. Handle inheritance is switched on below only for this case.
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      null_device = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);
      if (null_device == INVALID_HANDLE_VALUE) return Err(error_text(::GetLastError()));
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = null_device;
      startup.hStdError = null_device;
    }
    PROCESS_INFORMATION info{};
    const BOOL created = ::CreateProcessW(
        options.program.wstring().c_str(), command.data(), nullptr, nullptr, options.null_output ? TRUE : FALSE,
        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &startup, &info);
    // Saved before CloseHandle, which could overwrite the last error. The child has its own copy
    // of the NUL handle by then.
    const DWORD create_error = created ? 0 : ::GetLastError();
    if (null_device != INVALID_HANDLE_VALUE) ::CloseHandle(null_device);
    if (!created) return Err(error_text(create_error));
    // The child is still suspended, so it cannot have started a process outside the job. If this
    // fails it is terminated before running any of its code.
    if (!::AssignProcessToJobObject(job, info.hProcess)) {
      const DWORD code = ::GetLastError();
      ::TerminateProcess(info.hProcess, 1);
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
      return Err("Could not put the child process into the job object: " + error_text(code));
    }
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    // The process handle passes to JobChild, which closes it; the thread handle was needed only to
    // resume.
    return std::unique_ptr<ChildProcess>(std::make_unique<JobChild>(info.hProcess, info.dwProcessId));
  }
};

}  // namespace

std::shared_ptr<ProcessSpawner> make_process_spawner() { return std::make_shared<JobSpawner>(); }

}  // namespace qh::platform
