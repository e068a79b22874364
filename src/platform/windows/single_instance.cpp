#include "platform/windows/single_instance.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/windows/owner_only_security.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

constexpr DWORD kMaxMessage = 64 * 1024;
// How long a launch waits for an instance that no longer takes hand-overs (it is ending) to let go
// of the lock; finishing a recording at the end can take some seconds.
constexpr auto kEndingInstanceWait = std::chrono::seconds(60);

// The user's SID in its text form ("S-1-5-21-..."), empty when it cannot be read.
std::wstring user_sid_text() {
  auto sid = current_user_sid();
  if (sid.empty()) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &text)) return {};
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// What makes the names of the lock and the pipe this user's in this session: another user (on the
// same machine, or in another session) cannot make or take them first.
std::wstring session_suffix() {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  std::wstring user = user_sid_text();
  if (user.empty()) {
    wchar_t name[256] = {};
    DWORD size = 256;
    if (::GetUserNameW(name, &size)) user = name;
  }
  return user + L"-" + std::to_wstring(session);
}

HANDLE create_pipe_instance(const std::wstring& name, SECURITY_ATTRIBUTES* security) {
  return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                            kMaxMessage, 0, security);  // 0 out: the one-byte reply waits for the reader
}

// Whether the pipe was made by this user: the pipe's name is open to anyone who comes first, and
// a launch's arguments go to no one else's program.
bool made_by_this_user(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool ours = false;
  for (auto sid : {current_user_sid(), current_default_owner_sid()}) {
    if (owner != nullptr && !sid.empty() && ::EqualSid(owner, sid.data())) ours = true;
  }
  ::LocalFree(descriptor);
  return ours;
}

enum class Sent { Taken, NoListener, Busy };

// Hands `message` to the running instance in one attempt: NoListener when its pipe is not there
// (it is just starting, or ending), Busy when another launch is being served.
Result<Sent> send_to_running(const std::wstring& name, const std::string& message) {
  HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_PIPE_BUSY) return Sent::Busy;
    if (code == ERROR_FILE_NOT_FOUND) return Sent::NoListener;
    return Err("Could not reach the running instance: " + error_text(code));
  }
  if (!made_by_this_user(pipe)) {
    ::CloseHandle(pipe);
    return Err("Could not reach the running instance: its pipe belongs to another user");
  }
  // The running instance answers one byte once it has read the message; closing the pipe before
  // then could drop the message.
  DWORD written = 0;
  DWORD read = 0;
  char reply = 0;
  BOOL ok = ::WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
            written == message.size();
  ok = ok && ::ReadFile(pipe, &reply, 1, &read, nullptr) && read == 1;
  const DWORD code = ok ? 0 : ::GetLastError();
  ::CloseHandle(pipe);
  if (!ok) return Err("Could not reach the running instance: " + error_text(code));
  return Sent::Taken;
}

}  // namespace

std::string encode_handover(const Handover& handover) {
  return nlohmann::json{{"args", handover.args}, {"cwd", handover.cwd}}.dump();
}

std::optional<Handover> decode_handover(std::string_view message) {
  const auto json = nlohmann::json::parse(message, nullptr, false);
  if (!json.is_object() || !json.contains("args") || !json["args"].is_array() || !json.contains("cwd") ||
      !json["cwd"].is_string()) {
    return std::nullopt;
  }
  Handover out;
  for (const auto& arg : json["args"]) {
    if (!arg.is_string()) return std::nullopt;
    out.args.push_back(arg.get<std::string>());
  }
  out.cwd = json["cwd"].get<std::string>();
  return out;
}

std::wstring SingleInstance::pipe_name(const std::string& identifier) {
  return L"\\\\.\\pipe\\" + widen(identifier) + L"-" + session_suffix();
}

std::wstring SingleInstance::lock_name(const std::string& identifier) {
  return L"Local\\" + widen(identifier) + L"-single-instance-" + session_suffix();
}

SingleInstance::SingleInstance(void* mutex, void* pipe, std::wstring pipe_name)
    : mutex_(mutex),
      pipe_(pipe),
      pipe_name_(std::move(pipe_name)),
      stop_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

SingleInstance::~SingleInstance() {
  if (pipe_ != nullptr) ::CloseHandle(pipe_);
  if (stop_event_ != nullptr) ::CloseHandle(stop_event_);
  if (mutex_ != nullptr) ::CloseHandle(mutex_);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                const std::vector<std::string>& args) {
  // Both only for this user: nobody else can open them, nor make them first.
  OwnerOnlySecurity security;
  if (security.attributes() == nullptr) {
    return Err("Could not create the single-instance lock: " + error_text(security.error()));
  }
  const std::wstring mutex_name = lock_name(identifier);
  const std::wstring name = pipe_name(identifier);
  std::string message;
  const auto deadline = std::chrono::steady_clock::now() + kEndingInstanceWait;
  for (;;) {
    HANDLE mutex = ::CreateMutexW(security.attributes(), FALSE, mutex_name.c_str());
    if (mutex == nullptr) return Err("Could not create the single-instance lock: " + error_text(::GetLastError()));
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      HANDLE pipe = create_pipe_instance(name, security.attributes());
      if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        ::CloseHandle(mutex);
        return Err("Could not listen for later launches: " + error_text(code));
      }
      return std::unique_ptr<SingleInstance>(new SingleInstance(mutex, pipe, name));
    }
    // Another instance holds the lock: it takes this launch, or, when it has stopped listening
    // (it is ending), this launch waits until its lock is free and becomes the instance.
    ::CloseHandle(mutex);
    if (message.empty()) {
      std::error_code ec;
      const auto cwd = std::filesystem::current_path(ec);
      message = encode_handover({args, ec ? std::string() : narrow(cwd.wstring())});
    }
    const Sent sent = QH_TRY(send_to_running(name, message));
    if (sent == Sent::Taken) return std::unique_ptr<SingleInstance>();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Err("Could not reach the running instance: it neither took the launch nor ended");
    }
    if (sent == Sent::Busy) {
      ::WaitNamedPipeW(name.c_str(), 200);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void SingleInstance::retire() {
  stop();
  if (pipe_ != nullptr) ::CloseHandle(pipe_);
  pipe_ = nullptr;
}

void SingleInstance::stop() {
  if (stop_event_ != nullptr) ::SetEvent(stop_event_);
}

std::optional<Handover> SingleInstance::accept_one() {
  if (stop_event_ == nullptr || pipe_ == nullptr || ::WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0)
    return std::nullopt;
  HANDLE pipe = static_cast<HANDLE>(pipe_);
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return std::nullopt;
  bool pending = false;  // an operation on `overlapped` may still be under way
  const auto finish = [&](std::optional<Handover> result) {
    if (pending) {
      ::CancelIoEx(pipe, &overlapped);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    }
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(overlapped.hEvent);
    return result;
  };
  // Waits for the pending operation; false when `stop` came first.
  const auto wait = [&]() -> bool {
    HANDLE handles[] = {overlapped.hEvent, static_cast<HANDLE>(stop_event_)};
    if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
    pending = false;
    return true;
  };

  if (!::ConnectNamedPipe(pipe, &overlapped)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_IO_PENDING) {
      pending = true;
      if (!wait()) return finish(std::nullopt);
    } else if (code != ERROR_PIPE_CONNECTED) {
      return finish(std::nullopt);
    }
  }
  std::string message(kMaxMessage, '\0');
  DWORD read = 0;
  ::ResetEvent(overlapped.hEvent);
  if (!::ReadFile(pipe, message.data(), kMaxMessage, &read, &overlapped)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_IO_PENDING) return finish(std::nullopt);  // includes ERROR_MORE_DATA: too long
    pending = true;
    if (!wait() || !::GetOverlappedResult(pipe, &overlapped, &read, FALSE)) return finish(std::nullopt);
  }
  message.resize(read);
  // Tell the launch that the message arrived (it waits for this before it closes the pipe).
  const char reply = '1';
  DWORD written = 0;
  ::ResetEvent(overlapped.hEvent);
  if (!::WriteFile(pipe, &reply, 1, &written, &overlapped)) {
    if (::GetLastError() != ERROR_IO_PENDING) return finish(std::nullopt);
    pending = true;
    if (!wait()) return finish(std::nullopt);
  }
  return finish(decode_handover(message));
}

}  // namespace qh::platform::windows
