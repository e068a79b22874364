/*
 * Reads and drives other programs' user interface through UI Automation, and answers questions
 * about windows and processes through plain Win32 calls. UiaDesktop holds the automation client in
 * a shared Impl; the elements it hands out share that Impl, so they stay usable after the desktop
 * object is gone. Methods that call COM first make sure that their thread belongs to an apartment.
 * Windows and processes may vanish at any moment, so handles and ids are checked on each call and
 * failures come back as empty, false or zero answers.
 */
#include "platform/windows/uia_desktop.hpp"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <chrono>
#include <climits>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/windows/com_ptr.hpp"
#include "platform/windows/uia_interfaces.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

// The calling thread's membership of the multithreaded apartment: entered on the thread's first
// call, left when the thread ends. A thread that already chose an apartment keeps it.
struct ComThread {
  // A thread already in the multithreaded apartment gets S_FALSE, which counts as success and
  // still needs its CoUninitialize. A thread in a single-threaded apartment gets a failure code,
  // and then the destructor must not uninitialize what it did not enter.
  HRESULT entered = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComThread() = default;
  ComThread(const ComThread&) = delete;
  ComThread& operator=(const ComThread&) = delete;
  ~ComThread() {
    if (SUCCEEDED(entered)) ::CoUninitialize();
  }
};

// The thread_local object is constructed on a thread's first pass and skipped afterwards, so
// calling this at the start of each COM-using method is cheap.
void enter_com() { thread_local ComThread thread; }

HWND hwnd_of(WindowId window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
WindowId id_of(HWND window) { return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(window)); }

// Takes ownership of a BSTR and answers its text (a null BSTR is the empty string).
class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() {
    if (b_ != nullptr) ::SysFreeString(b_);
  }
  BSTR* out() { return &b_; }
  std::wstring_view view() const {
    // The length comes from the BSTR's own prefix, so text with embedded null characters is kept
    // whole.
    return b_ == nullptr ? std::wstring_view() : std::wstring_view(b_, ::SysStringLen(b_));
  }

 private:
  BSTR b_ = nullptr;
};

bool is_high_surrogate(wchar_t c) { return c >= 0xd800 && c <= 0xdbff; }
bool is_low_surrogate(wchar_t c) { return c >= 0xdc00 && c <= 0xdfff; }

// The first `n` characters (Unicode scalar values; a surrogate pair is one) of UTF-16 text.
std::wstring_view first_chars(std::wstring_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // A surrogate without its partner counts as one character. For 'a', a pair and 'b' (4 units)
    // with n = 2, i goes 0, 1, 3: the cut falls after the pair, never inside it.
    i += is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1]) ? 2 : 1;
  }
  return text.substr(0, i);
}

// The last `n` characters of UTF-16 text.
std::wstring_view last_chars(std::wstring_view text, std::size_t n) {
  std::size_t i = text.size();
  for (std::size_t count = 0; i > 0 && count < n; ++count) {
    // Mirror of first_chars: for 'a', a pair and 'b' with n = 2, i goes 4, 3, 1, which leaves the
    // pair and 'b'. The i >= 2 test keeps text[i - 2] within the text.
    i -= i >= 2 && is_low_surrogate(text[i - 1]) && is_high_surrogate(text[i - 2]) ? 2 : 1;
  }
  return text.substr(i);
}

// UTF-16 units that hold at least `n` characters, within an int.
int units_for(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX : static_cast<int>(n * 2); }

ControlKind kind_of_control_type(uia::ControlTypeId type) {
  switch (type) {
    case uia::kEditControl:
      return ControlKind::Edit;
    case uia::kDocumentControl:
      return ControlKind::Document;
    case uia::kComboBoxControl:
      return ControlKind::ComboBox;
    case uia::kTextControl:
      return ControlKind::Text;
    case uia::kListItemControl:
      return ControlKind::ListItem;
    case uia::kDataItemControl:
      return ControlKind::DataItem;
    default:
      return ControlKind::Other;
  }
}

// A handle for querying the process `pid` while it runs (null once it has ended, even while
// handles of others keep its object). A process that cannot be waited on (a more privileged one)
// is taken as running.
HANDLE open_live_process(std::uint32_t pid) {
  // Id 0 is the system's idle process, which cannot be opened; window_process also answers 0 for
  // "none".
  if (pid == 0) return nullptr;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  // The right to wait may be refused where the limited query right is granted, so the second
  // attempt asks for less. The caller closes whichever handle it gets.
  if (process == nullptr) return ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A process object becomes signalled when the process ends; the zero timeout makes this a check
  // without waiting.
  if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
    ::CloseHandle(process);
    return nullptr;
  }
  return process;
}

}  // namespace

struct UiaDesktop::Impl {
  ComPtr<uia::IUIAutomation> client;  // null: no elements
  CO_MTA_USAGE_COOKIE mta = nullptr;  // keeps the apartment of the client's objects alive

  Impl() {
    enter_com();
    // A null cookie records that there is no usage count to give back in the destructor.
    if (FAILED(::CoIncrementMTAUsage(&mta))) mta = nullptr;
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Released by hand because members are destroyed only after this body: the client would
    // otherwise be let go after the hold on its apartment was dropped.
    client = ComPtr<uia::IUIAutomation>();
    if (mta != nullptr) ::CoDecrementMTAUsage(mta);
  }
};

namespace {

// One automation element. element_ is never null: wrap, labeled_by and children test the pointer
// before they construct one. Properties are read from the provider on each call, not cached, so
// two calls can give different answers, and a call that fails, for instance because the control is
// gone, gives an empty answer.
class UiaElement final : public UiElement {
 public:
  UiaElement(std::shared_ptr<UiaDesktop::Impl> impl, ComPtr<uia::IUIAutomationElement> element)
      : impl_(std::move(impl)), element_(std::move(element)) {}

  std::optional<RuntimeId> runtime_id() const override {
    enter_com();
    SAFEARRAY* array = nullptr;
    if (FAILED(element_->GetRuntimeId(&array)) || array == nullptr) return std::nullopt;
    std::optional<RuntimeId> out;
    VARTYPE type = VT_EMPTY;
    // These starting bounds describe an empty array.
    LONG low = 0, high = -1;
    void* data = nullptr;
    // The items are read as 32-bit integers below, so any other item type or number of dimensions
    // is turned away first. SafeArrayAccessData comes last in the chain, so the array is locked
    // only if all the checks passed, and the unlock inside the block matches it.
    if (SUCCEEDED(::SafeArrayGetVartype(array, &type)) && type == VT_I4 && ::SafeArrayGetDim(array) == 1 &&
        SUCCEEDED(::SafeArrayGetLBound(array, 1, &low)) && SUCCEEDED(::SafeArrayGetUBound(array, 1, &high)) &&
        SUCCEEDED(::SafeArrayAccessData(array, &data))) {
      const auto* items = static_cast<const std::int32_t*>(data);
      // Both bounds are inclusive: 0 and 3 give 3 - 0 + 1 = 4 items, while an upper bound below
      // the lower one gives none.
      out = RuntimeId(items, items + (high >= low ? high - low + 1 : 0));
      ::SafeArrayUnaccessData(array);
    }
    ::SafeArrayDestroy(array);
    return out;
  }

  std::optional<std::uint32_t> process_id() const override {
    enter_com();
    int pid = 0;
    if (FAILED(element_->get_CurrentProcessId(&pid))) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
  }

  std::optional<WindowId> native_window() const override {
    enter_com();
    void* hwnd = nullptr;
    // Many elements are drawn by their parent and have no window of their own; the call then
    // succeeds with a null handle.
    if (FAILED(element_->get_CurrentNativeWindowHandle(&hwnd)) || hwnd == nullptr) return std::nullopt;
    return id_of(static_cast<HWND>(hwnd));
  }

  ControlKind control_kind() const override {
    enter_com();
    uia::ControlTypeId type = 0;
    if (FAILED(element_->get_CurrentControlType(&type))) return ControlKind::Other;
    return kind_of_control_type(type);
  }

  std::optional<bool> is_keyboard_focusable() const override {
    return flag(&uia::IUIAutomationElement::get_CurrentIsKeyboardFocusable);
  }
  std::optional<bool> is_password() const override { return flag(&uia::IUIAutomationElement::get_CurrentIsPassword); }
  std::optional<bool> is_enabled() const override { return flag(&uia::IUIAutomationElement::get_CurrentIsEnabled); }
  std::optional<bool> has_keyboard_focus() const override {
    return flag(&uia::IUIAutomationElement::get_CurrentHasKeyboardFocus);
  }

  std::optional<std::string> name() const override { return text(&uia::IUIAutomationElement::get_CurrentName); }
  std::optional<std::string> help_text() const override {
    return text(&uia::IUIAutomationElement::get_CurrentHelpText);
  }
  std::optional<std::string> automation_id() const override {
    return text(&uia::IUIAutomationElement::get_CurrentAutomationId);
  }

  std::shared_ptr<UiElement> labeled_by() const override {
    enter_com();
    ComPtr<uia::IUIAutomationElement> label;
    // Success with a null pointer means that the element has no label.
    if (FAILED(element_->get_CurrentLabeledBy(label.out())) || label.get() == nullptr) return nullptr;
    return std::make_shared<UiaElement>(impl_, std::move(label));
  }

  bool has_value() const override {
    enter_com();
    return value_pattern().get() != nullptr;
  }

  std::optional<std::string> value() const override {
    enter_com();
    auto pattern = value_pattern();
    if (pattern.get() == nullptr) return std::nullopt;
    Bstr value;
    if (FAILED(pattern->get_CurrentValue(value.out()))) return std::nullopt;
    return narrow(value.view());
  }

  std::optional<bool> value_read_only() const override {
    enter_com();
    auto pattern = value_pattern();
    if (pattern.get() == nullptr) return std::nullopt;
    BOOL read_only = FALSE;
    if (FAILED(pattern->get_CurrentIsReadOnly(&read_only))) return std::nullopt;
    return read_only != FALSE;
  }

  // Replaces the whole text through the value pattern. Whether the element is read-only is not
  // asked first; a provider that rejects the text shows up as a failed SetValue.
  Status set_value(const std::string& text) override {
    enter_com();
    auto pattern = value_pattern();
    if (pattern.get() == nullptr) return Err("The element has no editable text");
    const std::wstring wide = widen(text);
    // Allocated with an explicit length, so embedded nulls survive. SetValue takes an input
    // argument, so the string remains this method's to free, whatever the result.
    BSTR value = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (value == nullptr) return Err("The element refused the value");
    const HRESULT hr = pattern->SetValue(value);
    ::SysFreeString(value);
    if (FAILED(hr)) return Err("The element refused the value");
    return {};
  }

  // Needs the text pattern and at least one selection range; without them there is no answer at
  // all. With several ranges only the first is used. A failure to read the selected text or the
  // text before it does not discard the other.
  std::optional<TextAroundCaret> text_around_caret(std::size_t max_selected, std::size_t max_before) const override {
    enter_com();
    ComPtr<uia::IUIAutomationTextPattern> pattern;
    if (FAILED(
            element_->GetCurrentPatternAs(uia::kTextPattern, uia::kIUIAutomationTextPatternId, pattern.out_void())) ||
        pattern.get() == nullptr) {
      return std::nullopt;
    }
    // The caret without a selection is reported as one empty range.
    ComPtr<uia::IUIAutomationTextRangeArray> ranges;
    int count = 0;
    if (FAILED(pattern->GetSelection(ranges.out())) || ranges.get() == nullptr || FAILED(ranges->get_Length(&count)) ||
        count <= 0) {
      return std::nullopt;
    }
    ComPtr<uia::IUIAutomationTextRange> selection;
    if (FAILED(ranges->GetElement(0, selection.out())) || selection.get() == nullptr) return std::nullopt;

    TextAroundCaret out;
    // A limit of zero is answered without asking the provider, which could be slow.
    if (max_selected == 0) {
      out.selected = std::string();
    } else {
      Bstr text;
      // The provider may count its limit in UTF-16 units, so twice the number is asked for and the
      // surplus cut: for 10 characters up to 20 units are fetched, enough even if all ten are
      // surrogate pairs.
      if (SUCCEEDED(selection->GetText(units_for(max_selected), text.out()))) {
        out.selected = narrow(first_chars(text.view(), max_selected));
      }
    }
    out.before = text_before(selection.get(), max_before);
    return out;
  }

  Status set_focus() override {
    enter_com();
    if (SUCCEEDED(element_->SetFocus())) return {};
    // Asked only after the failure, to choose the message. An unreadable property is not the same
    // as false and falls through to the general one.
    if (is_keyboard_focusable() == std::optional<bool>(false)) return Err("The element cannot take the focus");
    return Err("The element refused the focus");
  }

  // Walks the direct children in the control view, which leaves out purely structural elements. A
  // failure part-way ends the walk and keeps the children found so far.
  std::vector<std::shared_ptr<UiElement>> children(std::size_t limit) const override {
    enter_com();
    std::vector<std::shared_ptr<UiElement>> out;
    if (limit == 0) return out;
    ComPtr<uia::IUIAutomationTreeWalker> walker;
    // The client is not null here: elements are obtained through it, and a desktop without a
    // client hands none out.
    if (FAILED(impl_->client->get_ControlViewWalker(walker.out())) || walker.get() == nullptr) return out;
    ComPtr<uia::IUIAutomationElement> child;
    if (FAILED(walker->GetFirstChildElement(element_.get(), child.out()))) return out;
    while (child.get() != nullptr) {
      ComPtr<uia::IUIAutomationElement> next;
      // True when the current child is the last one wanted: with limit 3 and two already stored, 2
      // + 1 >= 3, so the third is stored and the loop stops.
      const bool full = out.size() + 1 >= limit;
      // The next sibling is asked for only while there is room for it.
      if (!full && FAILED(walker->GetNextSiblingElement(child.get(), next.out()))) next = {};
      // Moves child away, so its sibling has to be fetched before this line.
      out.push_back(std::make_shared<UiaElement>(impl_, std::move(child)));
      if (full) break;
      child = std::move(next);
    }
    return out;
  }

  // Two different COM pointers can stand for the same control, so the client compares them instead
  // of the addresses. An element of another UiElement class, or a failed comparison, counts as
  // different.
  bool same_as(const UiElement& other) const override {
    const auto* o = dynamic_cast<const UiaElement*>(&other);
    if (o == nullptr) return false;
    enter_com();
    BOOL same = FALSE;
    if (FAILED(impl_->client->CompareElements(element_.get(), o->element_.get(), &same))) return false;
    return same != FALSE;
  }

 private:
  using FlagGetter = HRESULT (STDMETHODCALLTYPE uia::IUIAutomationElement::*)(BOOL*);
  using TextGetter = HRESULT (STDMETHODCALLTYPE uia::IUIAutomationElement::*)(BSTR*);

  // Shared by the yes/no properties, each of which passes its getter as a member pointer. An empty
  // result means "could not be read" and must not be taken for false.
  std::optional<bool> flag(FlagGetter getter) const {
    enter_com();
    BOOL on = FALSE;
    if (FAILED((element_.get()->*getter)(&on))) return std::nullopt;
    return on != FALSE;
  }

  // A text property; nothing when unreadable or empty.
  std::optional<std::string> text(TextGetter getter) const {
    enter_com();
    Bstr text;
    if (FAILED((element_.get()->*getter)(text.out())) || text.view().empty()) return std::nullopt;
    return narrow(text.view());
  }

  // An element that lacks the pattern can answer success with a null pointer, so callers test
  // get() and need not tell that case from a failure.
  ComPtr<uia::IUIAutomationValuePattern> value_pattern() const {
    ComPtr<uia::IUIAutomationValuePattern> pattern;
    if (FAILED(
            element_->GetCurrentPatternAs(uia::kValuePattern, uia::kIUIAutomationValuePatternId, pattern.out_void()))) {
      return {};
    }
    return pattern;
  }

  // The last `max_before` characters before the start of `selection`: a copy of the selection
  // collapsed onto its start, whose start then moves back. Only that piece is read.
  static std::optional<std::string> text_before(uia::IUIAutomationTextRange* selection, std::size_t max_before) {
    if (max_before == 0) return std::string();
    ComPtr<uia::IUIAutomationTextRange> before;
    // The clone keeps the caller's range as it was. Moving the clone's end to the selection's
    // start also pulls its own start along if needed, which leaves an empty range at that point.
    if (FAILED(selection->Clone(before.out())) || before.get() == nullptr ||
        FAILED(before->MoveEndpointByRange(uia::kEndpointEnd, selection, uia::kEndpointStart))) {
      return std::nullopt;
    }
    // Providers count characters in UTF-16 units or in whole characters: twice the characters
    // asked for in units reaches far enough either way, and the text is cut afterwards.
    int moved = 0;
    // Reaching the start of the document early is no error; the range is then just shorter. For
    // max_before = 5 the start moves back up to 10, and last_chars keeps the 5 characters nearest
    // the caret.
    if (FAILED(before->MoveEndpointByUnit(uia::kEndpointStart, uia::kUnitCharacter, -units_for(max_before), &moved))) {
      return std::nullopt;
    }
    Bstr text;
    // -1 means no limit: the range itself already bounds the text.
    if (FAILED(before->GetText(-1, text.out()))) return std::nullopt;
    return narrow(last_chars(text.view(), max_before));
  }

  // The element is released on whichever thread drops the last reference; impl_, declared first,
  // outlives it and with it the desktop's hold on the apartment, which makes every thread a member.
  std::shared_ptr<UiaDesktop::Impl> impl_;
  ComPtr<uia::IUIAutomationElement> element_;
};

// Turns the null pointer of a call that succeeded without finding anything into a null element, so
// that no UiaElement is built around nothing.
std::shared_ptr<UiElement> wrap(const std::shared_ptr<UiaDesktop::Impl>& impl,
                                ComPtr<uia::IUIAutomationElement> element) {
  if (element.get() == nullptr) return nullptr;
  return std::make_shared<UiaElement>(impl, std::move(element));
}

}  // namespace

Result<std::shared_ptr<UiaDesktop>> UiaDesktop::open() {
  // Comes before CoCreateInstance because Impl's constructor puts this thread into an apartment,
  // which that call requires.
  auto impl = std::make_shared<Impl>();
  const HRESULT hr = ::CoCreateInstance(uia::kCUIAutomationClass, nullptr, CLSCTX_INPROC_SERVER, uia::kIUIAutomationId,
                                        impl->client.out_void());
  // A client that could not be created fails the whole open; only over_client can make a desktop
  // without one.
  if (FAILED(hr) || impl->client.get() == nullptr) {
    return Err("Could not create the UI Automation client: " + error_text(static_cast<std::uint32_t>(hr)));
  }
  return std::shared_ptr<UiaDesktop>(new UiaDesktop(std::move(impl)));
}

// Builds a desktop over a client that the caller supplies. With null, the element lookups answer
// null while the window and process methods work as usual.
std::shared_ptr<UiaDesktop> UiaDesktop::over_client(uia::IUIAutomation* client) {
  auto impl = std::make_shared<Impl>();
  if (client != nullptr) {
    // The caller keeps its own reference; this adds the one that the desktop's pointer holds.
    client->AddRef();
    impl->client = ComPtr<uia::IUIAutomation>(client);
  }
  return std::shared_ptr<UiaDesktop>(new UiaDesktop(std::move(impl)));
}

UiaDesktop::~UiaDesktop() = default;

std::shared_ptr<UiElement> UiaDesktop::focused_element() {
  if (impl_->client.get() == nullptr) return nullptr;
  enter_com();
  ComPtr<uia::IUIAutomationElement> element;
  if (FAILED(impl_->client->GetFocusedElement(element.out()))) return nullptr;
  return wrap(impl_, std::move(element));
}

std::shared_ptr<UiElement> UiaDesktop::element_from_window(WindowId window) {
  if (impl_->client.get() == nullptr || !is_window(window)) return nullptr;
  enter_com();
  ComPtr<uia::IUIAutomationElement> element;
  if (FAILED(impl_->client->ElementFromHandle(hwnd_of(window), element.out()))) return nullptr;
  return wrap(impl_, std::move(element));
}

// ---- windows ----

WindowId UiaDesktop::foreground_window() { return id_of(::GetForegroundWindow()); }

// Rejects 0 as well as handles whose window has been destroyed. The other window methods start
// with this check, yet the window can still go away right after it, so they also handle a failure
// of the call that follows.
bool UiaDesktop::is_window(WindowId window) { return window != 0 && ::IsWindow(hwnd_of(window)) != FALSE; }

WindowId UiaDesktop::root_window(WindowId window) {
  if (!is_window(window)) return 0;
  // GA_ROOT follows the chain of parents but not of owners, so a dialog is its own root, not the
  // window that owns it.
  return id_of(::GetAncestor(hwnd_of(window), GA_ROOT));
}

std::uint32_t UiaDesktop::window_process(WindowId window) {
  if (!is_window(window)) return 0;
  DWORD pid = 0;
  // The return value is the thread's id, with 0 for failure; the process id arrives through the
  // pointer.
  if (::GetWindowThreadProcessId(hwnd_of(window), &pid) == 0) return 0;
  return pid;
}

bool UiaDesktop::is_visible(WindowId window) { return is_window(window) && ::IsWindowVisible(hwnd_of(window)); }

bool UiaDesktop::is_minimized(WindowId window) { return is_window(window) && ::IsIconic(hwnd_of(window)); }

bool UiaDesktop::is_tool_window(WindowId window) {
  if (!is_window(window)) return false;
  return (::GetWindowLongPtrW(hwnd_of(window), GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
}

std::optional<std::string> UiaDesktop::window_class(WindowId window) {
  if (!is_window(window)) return std::nullopt;
  wchar_t name[256];  // class names are at most 256 characters with the terminator
  const int n = ::GetClassNameW(hwnd_of(window), name, static_cast<int>(std::size(name)));
  if (n <= 0) return std::nullopt;
  return narrow(std::wstring_view(name, static_cast<std::size_t>(n)));
}

std::string UiaDesktop::window_title(WindowId window) {
  if (!is_window(window)) return {};
  const HWND hwnd = hwnd_of(window);
  const int length = ::GetWindowTextLengthW(hwnd);
  if (length <= 0) return {};
  // The length is an upper bound (it may count a multi-byte conversion's units); the copy says
  // how much it took.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  // The size passed includes the terminator, the count returned does not: a length of 5 gives a
  // buffer of 6 and at most 5 copied, and the resize drops the rest.
  const int n = ::GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()));
  if (n <= 0) return {};
  text.resize(static_cast<std::size_t>(n));
  return narrow(text);
}

WindowId UiaDesktop::window_below(WindowId window) {
  if (!is_window(window)) return 0;
  // The next window in Z order lies below this one; at the bottom there is none and the null
  // handle becomes 0.
  return id_of(::GetWindow(hwnd_of(window), GW_HWNDNEXT));
}

bool UiaDesktop::restore_window(WindowId window) {
  if (!is_window(window)) return false;
  const HWND hwnd = hwnd_of(window);
  // A window of another thread is restored by its own thread, so that a hung application cannot
  // hold this one.
  if (::GetWindowThreadProcessId(hwnd, nullptr) == ::GetCurrentThreadId()) {
    ::ShowWindow(hwnd, SW_RESTORE);
    // True says that the request was made; ShowWindow's own result tells only whether the window
    // was visible before.
    return true;
  }
  // Returns once the request is queued, so the window may still be minimized when the caller goes
  // on.
  return ::ShowWindowAsync(hwnd, SW_RESTORE) != FALSE;
}

// Tries the plain request first, then the one with joined input, then waits briefly. may_continue
// is asked before each of these stages, so a caller can call the attempt off; it must be callable,
// as it is invoked without a test. The answer rests on which window really is in front, not on
// what the calls returned.
bool UiaDesktop::bring_to_foreground(WindowId window, const std::function<bool()>& may_continue) {
  if (!is_window(window) || !may_continue()) return false;
  const HWND hwnd = hwnd_of(window);
  if (::GetForegroundWindow() == hwnd) return true;
  ::SetForegroundWindow(hwnd);
  if (::GetForegroundWindow() != hwnd) {
    // The system lets only the foreground's own input queue hand the foreground on: the request
    // is repeated with this thread's input joined to the foreground window's thread.
    if (!may_continue()) return false;
    const HWND current = ::GetForegroundWindow();
    // There may be no foreground window at all, for example while activation is changing hands.
    // Thread id 0 then skips the joining, and the request is repeated without it.
    const DWORD foreground_thread = current != nullptr ? ::GetWindowThreadProcessId(current, nullptr) : 0;
    const DWORD self = ::GetCurrentThreadId();
    const bool attached =
        foreground_thread != 0 && foreground_thread != self && ::AttachThreadInput(self, foreground_thread, TRUE);
    ::BringWindowToTop(hwnd);
    ::SetForegroundWindow(hwnd);
    // Undone only if it was done here; threads left joined would go on sharing focus and keyboard
    // state.
    if (attached) ::AttachThreadInput(self, foreground_thread, FALSE);
  }
  // The window's own thread completes the activation: wait a little for it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // At most about 300 ms in steps of 10 ms. Calling it off ends the wait early, but the result is
  // still true if the window has come to the front by then.
  while (::GetForegroundWindow() != hwnd && std::chrono::steady_clock::now() < end && may_continue()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::GetForegroundWindow() == hwnd;
}

bool UiaDesktop::input_desktop_available() {
  // The secure desktop (sign-in, lock screen, elevation prompts) cannot be opened by a user's
  // program.
  HDESK desk = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  // Failure to open is the signal itself, so the error code is not looked at.
  if (desk == nullptr) return false;
  ::CloseDesktop(desk);
  return true;
}

// ---- processes ----

std::uint32_t UiaDesktop::current_process_id() { return ::GetCurrentProcessId(); }

// Windows reuses process ids, so the creation time is what tells a process from a later one with
// the same id.
std::optional<ProcessIdentity> UiaDesktop::process_identity(std::uint32_t pid) {
  HANDLE process = open_live_process(pid);
  if (process == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool timed = ::GetProcessTimes(process, &created, &exited, &kernel, &user) != FALSE;
  ::CloseHandle(process);
  DWORD session = 0;
  // The result of GetProcessTimes is kept in timed so that the handle is closed before either
  // failure returns.
  if (!timed || !::ProcessIdToSessionId(pid, &session)) return std::nullopt;
  // FILETIME comes in two 32-bit halves; high 1 and low 5 make 4294967296 + 5 = 4294967301. The
  // widening must come before the shift, which would otherwise not fit in 32 bits.
  const std::uint64_t creation = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  if (creation == 0) return std::nullopt;
  return ProcessIdentity{creation, session};
}

std::optional<std::string> UiaDesktop::process_image_path(std::uint32_t pid) {
  HANDLE process = open_live_process(pid);
  if (process == nullptr) return std::nullopt;
  // Room for the longest extended-length path, so no retry with a larger buffer is needed.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  // size goes in as the buffer's capacity and comes back as the length written without the
  // terminator, which the resize below relies on.
  const bool ok = ::QueryFullProcessImageNameW(process, 0, path.data(), &size) != FALSE;
  ::CloseHandle(process);
  if (!ok || size == 0) return std::nullopt;
  path.resize(size);
  return narrow(path);
}

}  // namespace qh::platform::windows
