/*
 * Tests set plain fields on the fakes, and the backend reads them through COM calls that start at
 * FakeAutomation, which hands out elements and the tree walker. An element hands out its patterns,
 * and a text pattern creates ranges that share one TextDocument, so a test sees reads made through
 * any of them. Every object leaves through an out parameter with a reference for the receiver, and
 * live_objects falls back only when these are released. The fakes cast interface pointers straight
 * to their own types, so objects from another client must not be mixed in.
 */
#pragma once

// An in-process UI Automation client for the backend's tests: COM objects that implement the
// interfaces of platform/windows/uia_interfaces.hpp over plain data (elements with properties,
// value and text patterns over a UTF-16 document, a control view of children), count the calls
// the backend makes and report how many of them are still alive, so that a test sees both what
// the backend asked and that it released every object it was handed.
//
// The Stub* classes answer E_NOTIMPL from every method of their interface; the fakes override
// what the backend uses.

#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/com_ptr.hpp"
#include "platform/windows/uia_interfaces.hpp"

namespace qh::platform::windows::uia::fake {

// The fake objects alive now (created and not yet released for the last time).
inline std::atomic<int> live_objects{0};

// The standard id of IUnknown, which a COM object answers besides the id of its own interface.
inline constexpr IID kIUnknownId = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// IUnknown over a reference count that starts at one (the creator's reference).
template <class I>
class ComObject : public I {
 public:
  // `id` is the one interface id, besides IUnknown's, that QueryInterface will accept. Counting in
  // the constructor and destructor covers every derived fake without code of its own.
  explicit ComObject(const IID& id) : id_(id) { ++live_objects; }
  // The reference count belongs to one heap object at one address, so copying and assigning are
  // ruled out.
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  // Must be virtual: Release deletes through this base, and the derived fakes' strings, documents
  // and ComPtr members have to be destroyed too. Otherwise the objects they hold would stay alive
  // and keep the count up.
  virtual ~ComObject() { --live_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, kIUnknownId) || IsEqualIID(iid, id_)) {
      // The pointer handed out carries a reference of its own, which the caller must release.
      this->AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    // The out pointer has been nulled, so a caller that looks at it after the failure finds no
    // stale address.
    return E_NOINTERFACE;
  }
  // Returns the new count, as COM does; it is useful for diagnosis only, since another thread may
  // change it at once.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const long n = --refs_;
    // The object must have been made with new, since the last Release deletes it. A fake on the
    // stack would be destroyed twice.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

 private:
  IID id_;
  // Atomic because tests use and release elements from other threads as well. It starts at 1, so a
  // ComPtr that takes over a new object needs no AddRef.
  std::atomic<long> refs_{1};
};

// A new reference to `object` for an out parameter (null stays null).
template <class T>
T* handed(const ComPtr<T>& object) {
  // The ComPtr keeps its reference and the receiver gets a second one: an object with count 1
  // leaves here with 2.
  if (object.get() != nullptr) object->AddRef();
  return object.get();
}

// Every method of IUIAutomationElementArray answers E_NOTIMPL until a fake overrides it.
struct StubUIAutomationElementArray : ComObject<IUIAutomationElementArray> {
  using ComObject<IUIAutomationElementArray>::ComObject;
  // Overrides may stand in any order here, since the vtable layout follows the interface's
  // declaration. The out parameters stay unwritten, so a caller must look at the result before
  // using them.
  HRESULT STDMETHODCALLTYPE get_Length(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetElement(int, IUIAutomationElement**) override { return E_NOTIMPL; }
};

// Every method of IUIAutomationElement answers E_NOTIMPL until a fake overrides it.
struct StubUIAutomationElement : ComObject<IUIAutomationElement> {
  using ComObject<IUIAutomationElement>::ComObject;
  HRESULT STDMETHODCALLTYPE SetFocus() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY**) override { return E_NOTIMPL; }
  // Searching by condition stays unimplemented in the fakes; children are reached through the tree
  // walker instead.
  HRESULT STDMETHODCALLTYPE FindFirst(int, IUIAutomationCondition*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindAll(int, IUIAutomationCondition*, IUIAutomationElementArray**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int, IUIAutomationCondition*, IUnknown*,
                                                IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindAllBuildCache(int, IUIAutomationCondition*, IUnknown*,
                                              IUIAutomationElementArray**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BuildUpdatedCache(IUnknown*, IUIAutomationElement**) override { return E_NOTIMPL; }
  // Properties by id stay unimplemented too. FakeElement serves only the typed get_Current
  // getters, so a backend that switched to this route would see failures in the tests.
  HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(PropertyId, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(PropertyId, BOOL, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(PropertyId, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(PropertyId, BOOL, VARIANT*) override { return E_NOTIMPL; }
  // Of the four ways to get a pattern, FakeElement overrides this one, which names the wanted
  // interface in the same call.
  HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(PatternId, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPatternAs(PatternId, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPattern(PatternId, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPattern(PatternId, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedParent(IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedChildren(IUIAutomationElementArray**) override { return E_NOTIMPL; }
  // FakeElement replaces those getters in this group that answer from its fields, such as the
  // name, the flags and the label. The others, such as the class name or the bounding rectangle,
  // keep failing, so using a new one in the backend means adding it to the fake as well.
  HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentControlType(ControlTypeId*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentHelpText(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentCulture(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle(void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentItemType(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsOffscreen(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentOrientation(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentFrameworkId(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsRequiredForForm(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentItemStatus(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentLabeledBy(IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAriaRole(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentAriaProperties(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsDataValidForForm(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentControllerFor(IUIAutomationElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentDescribedBy(IUIAutomationElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentFlowsTo(IUIAutomationElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentProviderDescription(BSTR*) override { return E_NOTIMPL; }
  // None of the cached getters is overridden below. A cached value would hide changes, while the
  // tests expect a changed field to show on the next read.
  HRESULT STDMETHODCALLTYPE get_CachedProcessId(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedControlType(ControlTypeId*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedLocalizedControlType(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedAcceleratorKey(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedAccessKey(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedHasKeyboardFocus(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedIsKeyboardFocusable(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedIsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedAutomationId(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedClassName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedHelpText(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedCulture(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedIsControlElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedIsContentElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedIsPassword(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedNativeWindowHandle(void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedItemType(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedIsOffscreen(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedOrientation(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedFrameworkId(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedIsRequiredForForm(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedItemStatus(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedBoundingRectangle(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedLabeledBy(IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedAriaRole(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedAriaProperties(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedIsDataValidForForm(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedControllerFor(IUIAutomationElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedDescribedBy(IUIAutomationElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedFlowsTo(IUIAutomationElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedProviderDescription(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetClickablePoint(POINT*, BOOL*) override { return E_NOTIMPL; }
};

// Every method of IUIAutomationTreeWalker answers E_NOTIMPL until a fake overrides it.
struct StubUIAutomationTreeWalker : ComObject<IUIAutomationTreeWalker> {
  using ComObject<IUIAutomationTreeWalker>::ComObject;
  // FakeWalker goes only downwards and forwards: it overrides the first child and the next
  // sibling, while parent, last child and previous sibling keep this answer.
  HRESULT STDMETHODCALLTYPE GetParentElement(IUIAutomationElement*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetFirstChildElement(IUIAutomationElement*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetLastChildElement(IUIAutomationElement*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetNextSiblingElement(IUIAutomationElement*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPreviousSiblingElement(IUIAutomationElement*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE NormalizeElement(IUIAutomationElement*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  // The variants that also fill a cache stay unimplemented, in line with the cached getters of the
  // element.
  HRESULT STDMETHODCALLTYPE GetParentElementBuildCache(IUIAutomationElement*, IUnknown*,
                                                       IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetFirstChildElementBuildCache(IUIAutomationElement*, IUnknown*,
                                                           IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetLastChildElementBuildCache(IUIAutomationElement*, IUnknown*,
                                                          IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetNextSiblingElementBuildCache(IUIAutomationElement*, IUnknown*,
                                                            IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPreviousSiblingElementBuildCache(IUIAutomationElement*, IUnknown*,
                                                                IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE NormalizeElementBuildCache(IUIAutomationElement*, IUnknown*,
                                                       IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Condition(IUIAutomationCondition**) override { return E_NOTIMPL; }
};

// Every method of IUIAutomationValuePattern answers E_NOTIMPL until a fake overrides it.
struct StubUIAutomationValuePattern : ComObject<IUIAutomationValuePattern> {
  using ComObject<IUIAutomationValuePattern>::ComObject;
  // FakeValuePattern overrides the setter and the two current reads; the cached pair below stays
  // as it is.
  HRESULT STDMETHODCALLTYPE SetValue(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentValue(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedValue(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CachedIsReadOnly(BOOL*) override { return E_NOTIMPL; }
};

// Every method of IUIAutomationTextRange answers E_NOTIMPL until a fake overrides it.
struct StubUIAutomationTextRange : ComObject<IUIAutomationTextRange> {
  using ComObject<IUIAutomationTextRange>::ComObject;
  // FakeTextRange overrides Clone, GetText and the two endpoint moves. This is enough to copy a
  // selection, shrink it to its start and extend it backwards.
  HRESULT STDMETHODCALLTYPE Clone(IUIAutomationTextRange**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Compare(IUIAutomationTextRange*, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareEndpoints(TextEndpoint, IUIAutomationTextRange*, TextEndpoint, int*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(TextUnit) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindAttribute(int, VARIANT, BOOL, IUIAutomationTextRange**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindText(BSTR, BOOL, BOOL, IUIAutomationTextRange**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAttributeValue(int, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetEnclosingElement(IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetText(int, BSTR*) override { return E_NOTIMPL; }
  // Moves the range as a whole; the fake supports only moving one endpoint at a time.
  HRESULT STDMETHODCALLTYPE Move(TextUnit, int, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveEndpointByUnit(TextEndpoint, TextUnit, int, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveEndpointByRange(TextEndpoint, IUIAutomationTextRange*, TextEndpoint) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Select() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddToSelection() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveFromSelection() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ScrollIntoView(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetChildren(IUIAutomationElementArray**) override { return E_NOTIMPL; }
};

// Every method of IUIAutomationTextRangeArray answers E_NOTIMPL until a fake overrides it.
struct StubUIAutomationTextRangeArray : ComObject<IUIAutomationTextRangeArray> {
  using ComObject<IUIAutomationTextRangeArray>::ComObject;
  // A caller that ignored this failure would use a length that was never written.
  HRESULT STDMETHODCALLTYPE get_Length(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetElement(int, IUIAutomationTextRange**) override { return E_NOTIMPL; }
};

// Every method of IUIAutomationTextPattern answers E_NOTIMPL until a fake overrides it.
struct StubUIAutomationTextPattern : ComObject<IUIAutomationTextPattern> {
  using ComObject<IUIAutomationTextPattern>::ComObject;
  HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT, IUIAutomationTextRange**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RangeFromChild(IUIAutomationElement*, IUIAutomationTextRange**) override {
    return E_NOTIMPL;
  }
  // FakeTextPattern overrides this and the document range; ranges from a point, a child or the
  // visible area are left out.
  HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVisibleRanges(IUIAutomationTextRangeArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentRange(IUIAutomationTextRange**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_SupportedTextSelection(int*) override { return E_NOTIMPL; }
};

// Every method of IUIAutomation answers E_NOTIMPL until a fake overrides it.
struct StubUIAutomation : ComObject<IUIAutomation> {
  using ComObject<IUIAutomation>::ComObject;
  // FakeAutomation overrides four methods of this interface: comparing elements, the element of a
  // window handle, the focused element and the control view walker.
  HRESULT STDMETHODCALLTYPE CompareElements(IUIAutomationElement*, IUIAutomationElement*, BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CompareRuntimeIds(SAFEARRAY*, SAFEARRAY*, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ElementFromHandle(void*, IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT, IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRootElementBuildCache(IUnknown*, IUIAutomationElement**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache(void*, IUnknown*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache(POINT, IUnknown*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache(IUnknown*, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateTreeWalker(IUIAutomationCondition*, IUIAutomationTreeWalker**) override {
    return E_NOTIMPL;
  }
  // Only the control view has a fake walker; asking for the content or raw view fails.
  HRESULT STDMETHODCALLTYPE get_ControlViewWalker(IUIAutomationTreeWalker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContentViewWalker(IUIAutomationTreeWalker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RawViewWalker(IUIAutomationTreeWalker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RawViewCondition(IUIAutomationCondition**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ControlViewCondition(IUIAutomationCondition**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContentViewCondition(IUIAutomationCondition**) override { return E_NOTIMPL; }
  // Without a cache request or conditions, a client of these fakes can neither prefetch properties
  // nor search the tree.
  HRESULT STDMETHODCALLTYPE CreateCacheRequest(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateTrueCondition(IUIAutomationCondition**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateFalseCondition(IUIAutomationCondition**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreatePropertyCondition(PropertyId, VARIANT, IUIAutomationCondition**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreatePropertyConditionEx(PropertyId, VARIANT, int, IUIAutomationCondition**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateAndCondition(IUIAutomationCondition*, IUIAutomationCondition*,
                                               IUIAutomationCondition**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateAndConditionFromArray(SAFEARRAY*, IUIAutomationCondition**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateAndConditionFromNativeArray(IUIAutomationCondition**, int,
                                                              IUIAutomationCondition**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateOrCondition(IUIAutomationCondition*, IUIAutomationCondition*,
                                              IUIAutomationCondition**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateOrConditionFromArray(SAFEARRAY*, IUIAutomationCondition**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateOrConditionFromNativeArray(IUIAutomationCondition**, int,
                                                             IUIAutomationCondition**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateNotCondition(IUIAutomationCondition*, IUIAutomationCondition**) override {
    return E_NOTIMPL;
  }
  // Event subscriptions are refused throughout, so a test cannot deliver a change by event; the
  // backend has to ask for it.
  HRESULT STDMETHODCALLTYPE AddAutomationEventHandler(int, IUIAutomationElement*, int, IUnknown*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveAutomationEventHandler(int, IUIAutomationElement*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandlerNativeArray(IUIAutomationElement*, int, IUnknown*, IUnknown*,
                                                                      PropertyId*, int) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandler(IUIAutomationElement*, int, IUnknown*, IUnknown*,
                                                           SAFEARRAY*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemovePropertyChangedEventHandler(IUIAutomationElement*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddStructureChangedEventHandler(IUIAutomationElement*, int, IUnknown*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveStructureChangedEventHandler(IUIAutomationElement*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddFocusChangedEventHandler(IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveFocusChangedEventHandler(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveAllEventHandlers() override { return E_NOTIMPL; }
  // The conversion helpers are not provided, so an integer array has to be unpacked with the
  // SafeArray functions of Windows.
  HRESULT STDMETHODCALLTYPE IntNativeArrayToSafeArray(int*, int, SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IntSafeArrayToNativeArray(SAFEARRAY*, int**, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RectToVariant(RECT, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE VariantToRect(VARIANT, RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SafeArrayToRectNativeArray(SAFEARRAY*, RECT**, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateProxyFactoryEntry(IUnknown*, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ProxyFactoryMapping(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyProgrammaticName(PropertyId, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPatternProgrammaticName(PatternId, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PollForPotentialSupportedPatterns(IUIAutomationElement*, SAFEARRAY**,
                                                              SAFEARRAY**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PollForPotentialSupportedProperties(IUIAutomationElement*, SAFEARRAY**,
                                                                SAFEARRAY**) override {
    return E_NOTIMPL;
  }
  // The reserved marker values are not available either; the fakes express a missing property by a
  // null, a zero or a failure.
  HRESULT STDMETHODCALLTYPE CheckNotSupported(VARIANT, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReservedNotSupportedValue(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReservedMixedAttributeValue(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ElementFromIAccessible(IUnknown*, int, IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ElementFromIAccessibleBuildCache(IUnknown*, int, IUnknown*,
                                                             IUIAutomationElement**) override {
    return E_NOTIMPL;
  }
};

// ---- fakes ----

// A copy of `text` as a BSTR; the empty text is the null BSTR, as providers often answer it.
inline HRESULT give_text(const std::wstring& text, BSTR* out) {
  *out = text.empty() ? nullptr : ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // Emptiness is no failure: the caller sees S_OK and must accept a null BSTR as text of length
  // zero. Otherwise the caller owns the new string and frees it.
  return S_OK;
}

// The text behind a text pattern: its UTF-16 units (one unit is one "character" of this provider),
// the selected ranges as unit offsets, and what the client read of it.
struct TextDocument {
  // wchar_t has 16 bits on Windows, so an emoji takes two entries and offsets can fall between its
  // halves.
  std::wstring text;
  // Start included, end excluded: {16, 24} covers eight units and {5, 5} is a caret. An empty list
  // means neither selection nor caret.
  std::vector<std::pair<int, int>> selections;
  bool moves_fail = false;       // MoveEndpointByUnit fails
  // Only ever grows, over every range of this document, so one long read stays visible however
  // many short ones follow.
  std::size_t longest_read = 0;  // the most units one GetText answered
};

// A stretch of the shared document, from `start` up to but not including `end`. Moving it changes
// only its own two offsets and never the document's selections. It keeps the document alive, so it
// may outlast the pattern that made it.
struct FakeTextRange : StubUIAutomationTextRange {
  FakeTextRange(std::shared_ptr<TextDocument> document, int from, int to)
      : StubUIAutomationTextRange(kIUIAutomationTextRangeId), doc(std::move(document)), start(from), end(to) {}
  std::shared_ptr<TextDocument> doc;
  // Both offsets are expected to lie within the text with start not above end; GetText relies on
  // this and does not check it again.
  int start;
  int end;

  HRESULT STDMETHODCALLTYPE Clone(IUIAutomationTextRange** copy) override {
    *copy = new FakeTextRange(doc, start, end);
    // The copy starts with one reference, which becomes the caller's. Its endpoints are
    // independent, so it can be moved while the original still marks the selection.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetText(int max_length, BSTR* text) override {
    int length = end - start;
    // A negative limit means no limit. For the range 16 to 24, a limit of 4 gives 4 units and a
    // limit of 100 gives 8. Units are counted, so a limit may cut a surrogate pair in two.
    if (max_length >= 0) length = std::min(length, max_length);
    // Records what was really delivered, not what was asked for, so a large limit on a short range
    // does not count as a long read.
    doc->longest_read = std::max(doc->longest_read, static_cast<std::size_t>(length));
    *text = ::SysAllocStringLen(doc->text.data() + start, static_cast<UINT>(length));
    // Unlike give_text, this answers empty text with an allocated BSTR of length zero, so a client
    // meets both forms of empty.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveEndpointByRange(TextEndpoint endpoint, IUIAutomationTextRange* other,
                                                TextEndpoint other_endpoint) override {
    const auto* o = static_cast<FakeTextRange*>(other);
    // Moving the end of a copy of 16 to 24 to the other's start gives 16 to 16, the empty range
    // just before the selection. From there the start can be moved back to cover the preceding
    // text.
    place(endpoint, other_endpoint == kEndpointStart ? o->start : o->end);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveEndpointByUnit(TextEndpoint endpoint, TextUnit unit, int count, int* moved) override {
    // Checked before anything changes, so a failed move leaves both endpoints and `moved`
    // untouched.
    if (doc->moves_fail) return E_FAIL;
    // Words, lines and the larger units are not modelled; asking for one is a failure and not a
    // move by characters.
    if (unit != kUnitCharacter) return E_NOTIMPL;
    const int from = endpoint == kEndpointStart ? start : end;
    // The sum is made in 64 bits so that a very large count cannot overflow, and is then held
    // within the text. From 16, a count of -100 gives 0, and `moved` reports -16, the distance
    // really covered.
    const long long to =
        std::clamp(static_cast<long long>(from) + count, 0LL, static_cast<long long>(doc->text.size()));
    *moved = static_cast<int>(to - from);
    // `from` was copied before this step, which may change both endpoints.
    place(endpoint, static_cast<int>(to));
    return S_OK;
  }

 private:
  // Moves one end; the other follows when they would cross.
  void place(TextEndpoint endpoint, int at) {
    // Keeps start at or below end. Moving the start of 4 to 7 to 9 gives 9 to 9, and moving its
    // end to 2 gives 2 to 2.
    if (endpoint == kEndpointStart) {
      start = at;
      end = std::max(end, start);
    } else {
      end = at;
      start = std::min(start, end);
    }
  }
};

// The answer to one GetSelection call. It owns its ranges, and a range handed out stays usable
// after the array is released, because the receiver has its own reference.
struct FakeTextRangeArray : StubUIAutomationTextRangeArray {
  FakeTextRangeArray() : StubUIAutomationTextRangeArray(kIUIAutomationTextRangeArrayId) {}
  std::vector<ComPtr<FakeTextRange>> ranges;

  HRESULT STDMETHODCALLTYPE get_Length(int* length) override {
    *length = static_cast<int>(ranges.size());
    // Zero is a valid length: it is how a document without selection or caret answers.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationTextRange** range) override {
    // On a bad index the out pointer is not written. The check also makes the cast to an unsigned
    // index below valid.
    if (index < 0 || index >= static_cast<int>(ranges.size())) return E_INVALIDARG;
    *range = handed(ranges[static_cast<std::size_t>(index)]);
    // The same range object is handed out for the same index each time, so a client that moves it
    // will find it moved when it asks again; cloning avoids that.
    return S_OK;
  }
};

// Text access of one element. It stores no text itself: the test, this pattern and all of its
// ranges look at the same document.
struct FakeTextPattern : StubUIAutomationTextPattern {
  explicit FakeTextPattern(std::shared_ptr<TextDocument> document)
      : StubUIAutomationTextPattern(kIUIAutomationTextPatternId), doc(std::move(document)) {}
  std::shared_ptr<TextDocument> doc;
  // A failure code here makes GetSelection fail; get_DocumentRange does not look at it.
  HRESULT selection_result = S_OK;

  HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) override {
    *ranges = nullptr;
    // The out pointer is already null at this point, so a failure never leaves an array that
    // somebody would have to release.
    if (FAILED(selection_result)) return selection_result;
    auto* array = new FakeTextRangeArray();
    // New ranges are built from the offsets on each call, so moves made on an earlier answer do
    // not carry over. The array takes over the first reference of each range.
    for (auto [from, to] : doc->selections) array->ranges.emplace_back(new FakeTextRange(doc, from, to));
    *ranges = array;
    // With no selections the array is empty but not null, and the creator's reference passes to
    // the caller.
    return S_OK;
  }
  // A new range over the whole text. If it were read without a limit, longest_read would show the
  // full length of the document.
  HRESULT STDMETHODCALLTYPE get_DocumentRange(IUIAutomationTextRange** range) override {
    *range = new FakeTextRange(doc, 0, static_cast<int>(doc->text.size()));
    return S_OK;
  }
};

// An editable value whose reading, writing and read-only flag are controlled separately, so that a
// test can combine for example a present pattern with failing reads.
struct FakeValuePattern : StubUIAutomationValuePattern {
  FakeValuePattern() : StubUIAutomationValuePattern(kIUIAutomationValuePatternId) {}
  std::wstring value;
  // Reported only. SetValue does not look at it, so a test for a refused write must set set_result
  // too.
  BOOL read_only = FALSE;
  bool unreadable = false;    // the reads fail
  HRESULT set_result = S_OK;  // what SetValue answers
  // Stays empty until SetValue is called, which tells no call from a call with empty text. It also
  // records a text that was refused.
  std::optional<std::wstring> last_set;

  HRESULT STDMETHODCALLTYPE SetValue(BSTR text) override {
    // The length comes from the BSTR itself, not from a terminator, so a null character inside the
    // text would be kept.
    last_set = std::wstring(text, ::SysStringLen(text));
    // A refused write leaves the old value to be read back, just as a control that rejects input
    // keeps its content.
    if (SUCCEEDED(set_result)) value = *last_set;
    return set_result;
  }
  HRESULT STDMETHODCALLTYPE get_CurrentValue(BSTR* text) override {
    // Fails before the out parameter is written, so the caller has no string to free.
    if (unreadable) return kElementNotAvailable;
    return give_text(value, text);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL* on) override {
    if (unreadable) return kElementNotAvailable;
    *on = read_only;
    return S_OK;
  }
};

// One node of the fake tree with its properties. The fields are read at the moment of each call,
// so a test can change them between two calls on the same wrapper. A new element is an enabled,
// focusable pane without text, patterns or children.
struct FakeElement : StubUIAutomationElement {
  FakeElement() : StubUIAutomationElement(kIUIAutomationElementId) {}
  int identity = 0;   // CompareElements finds two elements the same when these are equal
  bool gone = false;  // every call fails as it does for an element that no longer exists
  std::wstring name;
  std::wstring help_text;
  std::wstring automation_id;
  // Pane is among the types the backend reports as Other, so a test has to choose an edit or
  // document type explicitly.
  ControlTypeId control_type = kPaneControl;
  int process_id = 0;
  void* native_window = nullptr;
  BOOL keyboard_focusable = TRUE;
  BOOL password = FALSE;
  BOOL enabled = TRUE;
  BOOL keyboard_focus = FALSE;
  // Three states: no value answers with a null array, an empty vector with an array of length
  // zero, and otherwise the integers in order.
  std::optional<std::vector<int>> runtime_id;
  HRESULT set_focus_result = S_OK;
  // Counts attempts, including those that fail.
  int set_focus_calls = 0;
  // These members own what they point to and give it back when the element is destroyed. A null
  // pattern means that the element does not support it.
  ComPtr<FakeElement> label;
  ComPtr<FakeValuePattern> value;
  ComPtr<FakeTextPattern> text;
  std::vector<ComPtr<FakeElement>> children;
  // A plain pointer on purpose of ownership: if parent and child each held a reference to the
  // other, neither count could reach zero and live_objects would never return to its starting
  // value.
  FakeElement* parent = nullptr;  // the parent holds its children

  // Takes over one reference to `child`, so a caller that keeps its own pointer adds one first.
  // The child is appended, and the position in this list is the sibling order the walker follows.
  void add_child(FakeElement* child) {
    child->parent = this;
    children.emplace_back(child);
  }

  HRESULT STDMETHODCALLTYPE SetFocus() override {
    // Counted before the outcome is decided, so a test can tell that the call arrived even when it
    // was refused.
    ++set_focus_calls;
    return gone ? kElementNotAvailable : set_focus_result;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** out) override {
    *out = nullptr;
    if (gone) return kElementNotAvailable;
    // Success with a null array: the element answers but has no id, which the client must tell
    // apart from an empty array.
    if (!runtime_id) return S_OK;
    // VT_I4 is a 32-bit signed integer, the same size as int here. Lower bound 0 makes the array's
    // indices equal to the vector's.
    SAFEARRAY* array = ::SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(runtime_id->size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    // SafeArrayPutElement wants the address of a LONG index and of the item. It copies the item,
    // so the local may go out of scope.
    for (LONG i = 0; i < static_cast<LONG>(runtime_id->size()); ++i) {
      int item = (*runtime_id)[static_cast<std::size_t>(i)];
      ::SafeArrayPutElement(array, &i, &item);
    }
    *out = array;
    // The caller owns the array and has to destroy it.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(PatternId pattern, REFIID iid, void** object) override {
    *object = nullptr;
    if (gone) return kElementNotAvailable;
    // Both the pattern and the interface id must match. A mismatched pair is answered with null,
    // the same as an element without the pattern.
    if (pattern == kValuePattern && IsEqualIID(iid, kIUIAutomationValuePatternId)) *object = handed(value);
    if (pattern == kTextPattern && IsEqualIID(iid, kIUIAutomationTextPatternId)) *object = handed(text);
    return S_OK;  // a pattern the element lacks is no failure: the answer is null
  }
  // The simple properties all pass through `read`, so they share one rule for elements that are
  // gone.
  HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* pid) override { return read(pid, process_id); }
  HRESULT STDMETHODCALLTYPE get_CurrentControlType(ControlTypeId* type) override { return read(type, control_type); }
  HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* out) override {
    // When gone, the out string is not written at all; when empty, it is written as null with
    // S_OK. The backend is expected to turn both into no text.
    return gone ? kElementNotAvailable : give_text(name, out);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentHelpText(BSTR* out) override {
    return gone ? kElementNotAvailable : give_text(help_text, out);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR* out) override {
    return gone ? kElementNotAvailable : give_text(automation_id, out);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(BOOL* on) override { return read(on, keyboard_focus); }
  HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(BOOL* on) override { return read(on, keyboard_focusable); }
  HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(BOOL* on) override { return read(on, enabled); }
  HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL* on) override { return read(on, password); }
  // A null handle is a normal answer meaning that the element has no window of its own.
  HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle(void** hwnd) override { return read(hwnd, native_window); }
  HRESULT STDMETHODCALLTYPE get_CurrentLabeledBy(IUIAutomationElement** out) override {
    *out = nullptr;
    if (gone) return kElementNotAvailable;
    *out = handed(label);
    // Without a label the out pointer is null and the call still succeeds.
    return S_OK;
  }

 private:
  template <class T>
  HRESULT read(T* out, const T& value) {
    // The failure leaves the caller's variable as it was, so a caller that ignored the result
    // would go on with its own initial value.
    if (gone) return kElementNotAvailable;
    *out = value;
    return S_OK;
  }
};

// The control view over the fake elements' children; counts its steps.
struct FakeWalker : StubUIAutomationTreeWalker {
  // The walker is handed out as it is, never asked for by id.
  FakeWalker() : StubUIAutomationTreeWalker(IID{}) {}
  // Tests set the counters to zero just before the call they measure, since earlier walks on the
  // same client count too.
  int first_child_calls = 0;
  int next_sibling_calls = 0;

  HRESULT STDMETHODCALLTYPE GetFirstChildElement(IUIAutomationElement* element, IUIAutomationElement** first) override {
    ++first_child_calls;
    // The cast holds because the elements in these tests are created as FakeElement; nothing is
    // checked at run time.
    const auto* e = static_cast<FakeElement*>(element);
    *first = e->children.empty() ? nullptr : handed(e->children.front());
    // A leaf is answered with null and success, which ends a walk before any sibling is asked for.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNextSiblingElement(IUIAutomationElement* element, IUIAutomationElement** next) override {
    ++next_sibling_calls;
    *next = nullptr;
    const auto* e = static_cast<FakeElement*>(element);
    // An element that was never added to a parent has no siblings.
    if (e->parent == nullptr) return S_OK;
    const auto& siblings = e->parent->children;
    // Stops one short of the end, so the last child finds no successor and keeps the null set
    // above. Writing i + 1 < size also avoids subtracting from an unsigned zero.
    for (std::size_t i = 0; i + 1 < siblings.size(); ++i) {
      // Matches by address and not by identity, so children with equal identity numbers are still
      // walked one after the other.
      if (siblings[i].get() == e) *next = handed(siblings[i + 1]);
    }
    return S_OK;
  }
};

// The entry point the backend is given in place of the system's client. What it answers is set in
// its fields, and what it was asked is kept in asked_window and compare_calls.
struct FakeAutomation : StubUIAutomation {
  FakeAutomation() : StubUIAutomation(kIUIAutomationId) {}
  ComPtr<FakeElement> focused;
  // A failure code here wins over `focused`, even when an element is set.
  HRESULT focused_result = S_OK;
  // Handed out for whatever handle is asked; compare asked_window to find out which one it was.
  ComPtr<FakeElement> from_handle;
  void* asked_window = nullptr;
  // Created with the client and owned by it, so one live walker is part of each client and goes
  // away with it unless the backend still holds a reference.
  ComPtr<FakeWalker> walker{new FakeWalker()};
  int compare_calls = 0;

  HRESULT STDMETHODCALLTYPE CompareElements(IUIAutomationElement* a, IUIAutomationElement* b, BOOL* same) override {
    ++compare_calls;
    *same = static_cast<FakeElement*>(a)->identity == static_cast<FakeElement*>(b)->identity;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ElementFromHandle(void* hwnd, IUIAutomationElement** element) override {
    // Recorded before answering, so the question is seen even when from_handle is empty and the
    // answer is null.
    asked_window = hwnd;
    *element = handed(from_handle);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement** element) override {
    *element = nullptr;
    // Without a failure and without a focused element the answer is S_OK with null, so checking
    // the result alone does not tell a client that it has an element.
    if (FAILED(focused_result)) return focused_result;
    *element = handed(focused);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ControlViewWalker(IUIAutomationTreeWalker** out) override {
    *out = handed(walker);
    // The same walker goes out each time, so its counters add up over all the walks of one client.
    return S_OK;
  }
};

}  // namespace qh::platform::windows::uia::fake
