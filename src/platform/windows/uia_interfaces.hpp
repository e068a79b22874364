/*
 * Describes the binary interface between the program and the system's UI Automation objects:
 * constants that name what to ask for and pure virtual structs through which to ask, with no
 * implementation or state. A client created from the class id yields elements, by focus or window
 * handle, and tree walkers that step from one element to its relatives. An element then gives
 * single properties, or a value or text pattern requested by pattern id and interface id together.
 * The text pattern leads on to ranges, which carry the text and its selection. Every result comes
 * back through an out parameter beside an HRESULT, so the HRESULT has to be checked before the
 * result is used.
 */
#pragma once

// The UI Automation client interfaces the accessibility backend calls, declared here because the
// MinGW-w64 headers do not carry them. Each interface lists every method of the documented
// interface in its documented order, so that the vtable slots line up with the system's objects;
// methods this program never calls keep their slot with loosely typed parameters (their
// parameters are never passed). Everything lives in this namespace so that nothing clashes with
// partial declarations in other headers.

#include <windows.h>
#include <oaidl.h>
#include <unknwn.h>

namespace qh::platform::windows::uia {

// ---- identifiers ----

inline constexpr CLSID kCUIAutomationClass = {
    0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// The structs below have no uuid attached to them, so the id has to be passed by hand wherever an
// interface is requested. The id and the pointer type must name the same interface: the void**
// result hides a mismatch from the compiler, and the calls would then go through the wrong vtable.
inline constexpr IID kIUIAutomationId = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
inline constexpr IID kIUIAutomationElementId = {
    0xd22108aa, 0x8ac5, 0x49a5, {0x83, 0x7b, 0x37, 0xbb, 0xb3, 0xd7, 0x59, 0x1e}};
inline constexpr IID kIUIAutomationConditionId = {
    0x352ffba8, 0x0973, 0x437c, {0xa6, 0x1f, 0xf6, 0x4c, 0xaf, 0xd8, 0x1d, 0xf9}};
inline constexpr IID kIUIAutomationValuePatternId = {
    0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
inline constexpr IID kIUIAutomationTextPatternId = {
    0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};
inline constexpr IID kIUIAutomationTextRangeId = {
    0xa543cc6a, 0xf4ae, 0x494b, {0x82, 0x39, 0xc8, 0x14, 0x48, 0x11, 0x87, 0xa8}};
inline constexpr IID kIUIAutomationTextRangeArrayId = {
    0xce4ae76a, 0xe717, 0x4c98, {0x81, 0xea, 0x47, 0x37, 0x1d, 0x02, 0x8e, 0xb6}};
inline constexpr IID kIUIAutomationElementArrayId = {
    0x14314595, 0xb4bc, 0x4055, {0x95, 0xf2, 0x58, 0xf2, 0xe4, 0x2c, 0x98, 0x55}};

// Property ids (the current values are read one at a time).
using PropertyId = int;
// Property, pattern and control type ids are all aliases of int, so the compiler accepts one in
// place of another. The number ranges tell them apart: properties start at 30000, patterns at
// 10000 and control types at 50000. As a VARIANT, the runtime id is an array of 32-bit integers.
inline constexpr PropertyId kRuntimeIdProperty = 30000;
inline constexpr PropertyId kProcessIdProperty = 30002;
inline constexpr PropertyId kControlTypeProperty = 30003;
inline constexpr PropertyId kNameProperty = 30005;
// Read through GetCurrentPropertyValue, a yes/no property arrives as VT_BOOL, where true is
// VARIANT_TRUE (-1). The typed getters return a BOOL, where true is 1. Testing for nonzero works
// for both; comparing with TRUE fails for the VARIANT form.
inline constexpr PropertyId kHasKeyboardFocusProperty = 30008;
inline constexpr PropertyId kIsKeyboardFocusableProperty = 30009;
inline constexpr PropertyId kIsEnabledProperty = 30010;
inline constexpr PropertyId kAutomationIdProperty = 30011;
inline constexpr PropertyId kClassNameProperty = 30012;
inline constexpr PropertyId kHelpTextProperty = 30013;
// The value is another element rather than text, so it arrives as an interface pointer that has to
// be released, and it can be null when no label is known.
inline constexpr PropertyId kLabeledByProperty = 30018;
inline constexpr PropertyId kIsPasswordProperty = 30019;
// Arrives in a VARIANT as a 32-bit integer, although the typed getter writes a pointer-sized
// handle. Window handles have only 32 significant bits, so widening the integer restores the
// handle. Zero means that the element has no window of its own, which is usual for controls drawn
// inside a larger window.
inline constexpr PropertyId kNativeWindowHandleProperty = 30020;
// The two availability properties tell whether a pattern can be requested without requesting it.
// The answer holds for the moment of the read only, so the pattern request that follows still
// needs its own check for null.
inline constexpr PropertyId kIsTextPatternAvailableProperty = 30040;
inline constexpr PropertyId kIsValuePatternAvailableProperty = 30043;
// The Value pattern's own properties, readable without fetching the pattern object. An element
// without the pattern gives a default value here, so an empty string alone does not prove that the
// element has an empty value.
inline constexpr PropertyId kValueValueProperty = 30045;
inline constexpr PropertyId kValueIsReadOnlyProperty = 30046;

// Pattern ids.
using PatternId = int;
// A pattern id goes together with the matching interface id in GetCurrentPatternAs: 10002 with
// kIUIAutomationValuePatternId, 10014 with kIUIAutomationTextPatternId.
inline constexpr PatternId kValuePattern = 10002;
inline constexpr PatternId kTextPattern = 10014;

// Control type ids (the ones the program tells apart, and the neighbours of the documented range).
using ControlTypeId = int;
// These are the numbers that get_CurrentControlType writes. The list has gaps, so a control may
// well report a number without a constant here, and code that switches on the type needs a default
// branch.
inline constexpr ControlTypeId kButtonControl = 50000;
inline constexpr ControlTypeId kComboBoxControl = 50003;
inline constexpr ControlTypeId kEditControl = 50004;
inline constexpr ControlTypeId kListItemControl = 50007;
inline constexpr ControlTypeId kTextControl = 50020;
inline constexpr ControlTypeId kDataItemControl = 50029;
inline constexpr ControlTypeId kDocumentControl = 50030;
inline constexpr ControlTypeId kWindowControl = 50032;
inline constexpr ControlTypeId kPaneControl = 50033;

// TreeScope flags.
inline constexpr int kScopeElement = 0x1;
// The flags combine with bitwise or: element, children and descendants together make 0x1 | 0x2 |
// 0x4 = 0x7, the whole subtree. Descendants already include the children, but not the element that
// the search starts from. A descendant search from the desktop's root can visit a very large
// number of elements.
inline constexpr int kScopeChildren = 0x2;
inline constexpr int kScopeDescendants = 0x4;

// The ends of a text range, and the units a range moves by.
enum TextEndpoint : int { kEndpointStart = 0, kEndpointEnd = 1 };
// The fixed int base gives the enum the size the system's methods expect, and the values are
// passed to them unchanged, so the numbers must not be reordered. The units go from small to
// large; a text provider that lacks a unit uses the next larger one it supports.
enum TextUnit : int {
  kUnitCharacter = 0,
  kUnitFormat = 1,
  kUnitWord = 2,
  kUnitLine = 3,
  kUnitParagraph = 4,
  kUnitPage = 5,
  kUnitDocument = 6
};

// The HRESULTs UI Automation adds to the common ones.
inline constexpr HRESULT kElementNotEnabled = static_cast<HRESULT>(0x80040200);
// The user interface behind an element has gone, for example because its window closed. The
// reference held keeps only the client's object alive, so this can come from any later call on an
// element that worked before. As a signed HRESULT, 0x80040201 is -2147220991; the cast keeps the
// bits, and the negative value makes FAILED() true.
inline constexpr HRESULT kElementNotAvailable = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT kNoClickablePoint = static_cast<HRESULT>(0x80040202);
inline constexpr HRESULT kProxyAssemblyNotLoaded = static_cast<HRESULT>(0x80040203);
// Codes starting with 0x8004 belong to the facility whose meanings each interface defines for
// itself. The same number from another COM interface may mean something else, so compare with
// these constants only after a UI Automation call.
inline constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80040204);
// This code and the timeout below carry the .NET runtime's facility (0x8013), unlike the five
// above, so a test for the 0x8004 prefix does not catch them.
inline constexpr HRESULT kInvalidOperation = static_cast<HRESULT>(0x80131509);
inline constexpr HRESULT kTimeout = static_cast<HRESULT>(0x80131505);

// ---- interfaces ----

struct IUIAutomationElement;
struct IUIAutomationTextRange;

// A filter of elements; it has no methods of its own.
struct IUIAutomationCondition : IUnknown {};

// A snapshot of the elements that a search or property returned. Valid indices run from 0 to
// length - 1. The array and each element taken from it hold separate references, so an element
// stays usable after the array is released, and both need a Release.
struct IUIAutomationElementArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationElement** element) = 0;
};

// IUnknown fills vtable slots 0 to 2, so SetFocus is slot 3 and GetCurrentPropertyValue slot 10.
// Inserting, removing or moving a method shifts all those after it, and a call would then run a
// different method without any compile error. A virtual destructor would add entries too, which is
// why there is none; objects end through Release, not delete.
struct IUIAutomationElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  // The caller owns the array and frees it with SafeArrayDestroy. Its integers identify the
  // element among those now on the desktop, but an id may be reused once the element is gone, so
  // it is no lasting key.
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** runtime_id) = 0;
  // A search without a match succeeds and writes null, so a success code alone does not mean that
  // there is an element to use.
  virtual HRESULT STDMETHODCALLTYPE FindFirst(int scope, IUIAutomationCondition* condition,
                                              IUIAutomationElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, IUIAutomationCondition* condition,
                                            IUIAutomationElementArray** found) = 0;
  // The cache request is declared as plain IUnknown because its interface is not declared here. A
  // pointer has the same size either way, so the slot and the calling convention still match.
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int scope, IUIAutomationCondition* condition,
                                                        IUnknown* cache_request, IUIAutomationElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int scope, IUIAutomationCondition* condition,
                                                      IUnknown* cache_request, IUIAutomationElementArray** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(IUnknown* cache_request, IUIAutomationElement** updated) = 0;
  // The VARIANT's type depends on the property: VT_BSTR for text, VT_I4 for numbers, VT_BOOL for
  // flags. Check it before reading the matching member, and release the contents with
  // VariantClear. A property that the provider does not support yields its default value instead
  // of an error.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(PropertyId property, VARIANT* value) = 0;
  // With ignore_default set to TRUE, an unsupported property yields a special marker object
  // instead of the default, which CheckNotSupported on the client recognises. This is how an empty
  // name can be told from a name that is not supplied.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(PropertyId property, BOOL ignore_default,
                                                              VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(PropertyId property, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(PropertyId property, BOOL ignore_default,
                                                             VARIANT* value) = 0;
  // Fetches a pattern already typed as the requested interface, which saves the QueryInterface
  // that GetCurrentPattern needs. An element without the pattern can answer with success and a
  // null object, so test the pointer as well as the HRESULT.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(PatternId pattern, REFIID iid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPatternAs(PatternId pattern, REFIID iid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(PatternId pattern, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPattern(PatternId pattern, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedParent(IUIAutomationElement** parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedChildren(IUIAutomationElementArray** children) = 0;

  // The current properties, each read from the provider when asked.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* pid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControlType(ControlTypeId* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR* text) = 0;
  // The caller owns each BSTR written by these getters and frees it with SysFreeString. A null
  // BSTR is a valid empty string, so code that converts the text must accept it; SysStringLen
  // gives 0 for null.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAccessKey(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHelpText(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentCulture(int* culture) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL* on) = 0;
  // The handle type is declared as void* and converts to HWND with a cast. Success with a null
  // handle is an ordinary answer for an element that is not a window.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle(void** hwnd) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemType(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsOffscreen(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentOrientation(int* orientation) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentFrameworkId(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsRequiredForForm(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemStatus(BSTR* text) = 0;
  // The rectangle is in screen coordinates, not relative to the parent element or window.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* rect) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLabeledBy(IUIAutomationElement** label) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAriaRole(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAriaProperties(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsDataValidForForm(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControllerFor(IUIAutomationElementArray** elements) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentDescribedBy(IUIAutomationElementArray** elements) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentFlowsTo(IUIAutomationElementArray** elements) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProviderDescription(BSTR* text) = 0;

  // The same properties from a cache request (unused: every read here is a current one).
  virtual HRESULT STDMETHODCALLTYPE get_CachedProcessId(int* pid) = 0;
  // The cached getters repeat the 32 current ones in the same order, so each lies 32 slots after
  // its counterpart: get_CurrentName is slot 23 and get_CachedName slot 55. They have to stay
  // declared to keep GetClickablePoint, the last method, in slot 84.
  virtual HRESULT STDMETHODCALLTYPE get_CachedControlType(ControlTypeId* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedLocalizedControlType(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedName(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedAcceleratorKey(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedAccessKey(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedHasKeyboardFocus(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsKeyboardFocusable(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedAutomationId(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedClassName(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedHelpText(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedCulture(int* culture) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsControlElement(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsContentElement(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsPassword(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedNativeWindowHandle(void** hwnd) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedItemType(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsOffscreen(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedOrientation(int* orientation) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedFrameworkId(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsRequiredForForm(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedItemStatus(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedBoundingRectangle(RECT* rect) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedLabeledBy(IUIAutomationElement** label) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedAriaRole(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedAriaProperties(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsDataValidForForm(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedControllerFor(IUIAutomationElementArray** elements) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedDescribedBy(IUIAutomationElementArray** elements) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedFlowsTo(IUIAutomationElementArray** elements) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedProviderDescription(BSTR* text) = 0;

  // A success code does not promise a point: got_one tells whether point was filled in.
  virtual HRESULT STDMETHODCALLTYPE GetClickablePoint(POINT* point, BOOL* got_one) = 0;
};

// Steps through the element tree one relative at a time, showing only the elements that match the
// walker's condition. When there is no such relative, the call succeeds and writes null, which is
// how a loop over siblings or ancestors ends. Each step returns a new reference, so a loop
// releases the element it leaves after it has fetched the next one.
struct IUIAutomationTreeWalker : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetParentElement(IUIAutomationElement* element, IUIAutomationElement** parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFirstChildElement(IUIAutomationElement* element,
                                                         IUIAutomationElement** first) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLastChildElement(IUIAutomationElement* element, IUIAutomationElement** last) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNextSiblingElement(IUIAutomationElement* element,
                                                          IUIAutomationElement** next) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPreviousSiblingElement(IUIAutomationElement* element,
                                                              IUIAutomationElement** previous) = 0;
  virtual HRESULT STDMETHODCALLTYPE NormalizeElement(IUIAutomationElement* element,
                                                     IUIAutomationElement** normalized) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParentElementBuildCache(IUIAutomationElement* element, IUnknown* cache_request,
                                                               IUIAutomationElement** parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFirstChildElementBuildCache(IUIAutomationElement* element,
                                                                   IUnknown* cache_request,
                                                                   IUIAutomationElement** first) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLastChildElementBuildCache(IUIAutomationElement* element,
                                                                  IUnknown* cache_request,
                                                                  IUIAutomationElement** last) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNextSiblingElementBuildCache(IUIAutomationElement* element,
                                                                    IUnknown* cache_request,
                                                                    IUIAutomationElement** next) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPreviousSiblingElementBuildCache(IUIAutomationElement* element,
                                                                        IUnknown* cache_request,
                                                                        IUIAutomationElement** previous) = 0;
  virtual HRESULT STDMETHODCALLTYPE NormalizeElementBuildCache(IUIAutomationElement* element, IUnknown* cache_request,
                                                               IUIAutomationElement** normalized) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Condition(IUIAutomationCondition** condition) = 0;
};

// Gives the value of a control as one string. SetValue takes a real BSTR, whose length is stored
// in front of the text, so a plain wide string pointer must not be passed even though the compiler
// accepts it. It fails on a disabled or read-only control.
struct IUIAutomationValuePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentValue(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL* read_only) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedValue(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CachedIsReadOnly(BOOL* read_only) = 0;
};

// A stretch of text between two endpoints, possibly empty. The moving and expanding methods change
// the range itself, so work on a clone when the original is still needed. To get the text before a
// caret, clone the document range and move its end to the selection's start: with a document of 0
// to 11 and a caret at 6, the clone covers 0 to 6.
struct IUIAutomationTextRange : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Clone(IUIAutomationTextRange** copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE Compare(IUIAutomationTextRange* other, BOOL* same) = 0;
  // The order is negative when this range's endpoint comes first, zero when both are at the same
  // place and positive when it comes later. Use only the sign, since the size is not a dependable
  // character count.
  virtual HRESULT STDMETHODCALLTYPE CompareEndpoints(TextEndpoint endpoint, IUIAutomationTextRange* other,
                                                     TextEndpoint other_endpoint, int* order) = 0;
  // Makes the range exactly one unit long, so a longer range shrinks. An empty range at offset 3
  // of "hello" grows by kUnitCharacter to cover offsets 3 to 4, the second "l".
  virtual HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(TextUnit unit) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAttribute(int attribute, VARIANT value, BOOL backward,
                                                  IUIAutomationTextRange** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindText(BSTR text, BOOL backward, BOOL ignore_case,
                                             IUIAutomationTextRange** found) = 0;
  // When the attribute differs within the range, the VARIANT holds the client's reserved
  // mixed-value object instead of a value, so its type has to be checked first.
  virtual HRESULT STDMETHODCALLTYPE GetAttributeValue(int attribute, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY** rects) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEnclosingElement(IUIAutomationElement** element) = 0;
  // At most `max_length` UTF-16 units of the range's text; -1 for all of it.
  virtual HRESULT STDMETHODCALLTYPE GetText(int max_length, BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE Move(TextUnit unit, int count, int* moved) = 0;
  // The move stops at the edge of the document, and moved reports the signed distance covered.
  // With a range of 2 to 5, moving the start by -5 characters leaves it at 0 with moved at -2. An
  // endpoint that passes the other one takes it along, which leaves an empty range.
  virtual HRESULT STDMETHODCALLTYPE MoveEndpointByUnit(TextEndpoint endpoint, TextUnit unit, int count, int* moved) = 0;
  // Moves `endpoint` of this range to `other_endpoint` of `other`.
  virtual HRESULT STDMETHODCALLTYPE MoveEndpointByRange(TextEndpoint endpoint, IUIAutomationTextRange* other,
                                                        TextEndpoint other_endpoint) = 0;
  virtual HRESULT STDMETHODCALLTYPE Select() = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSelection() = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSelection() = 0;
  virtual HRESULT STDMETHODCALLTYPE ScrollIntoView(BOOL align_to_top) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChildren(IUIAutomationElementArray** children) = 0;
};

// Follows the same index and reference rules as the element array. The length may be 0, so check
// it before asking for the first range.
struct IUIAutomationTextRangeArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationTextRange** range) = 0;
};

// The entry point to a control's text; the ranges it returns refer to that control's text and
// cannot be compared with ranges from another control.
struct IUIAutomationTextPattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT point, IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE RangeFromChild(IUIAutomationElement* child, IUIAutomationTextRange** range) = 0;
  // The selected ranges; a caret without a selection is one empty range.
  virtual HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVisibleRanges(IUIAutomationTextRangeArray** ranges) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentRange(IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SupportedTextSelection(int* kind) = 0;
};

// The root object, from which elements, walkers and conditions are obtained. IUnknown's three
// slots come first, so ElementFromHandle is slot 6 and GetFocusedElement slot 8.
struct IUIAutomation : IUnknown {
  // Two pointers to the same control may differ, because each lookup can create a new client
  // object. Identity is therefore decided by this call or by comparing runtime ids, not by pointer
  // equality.
  virtual HRESULT STDMETHODCALLTYPE CompareElements(IUIAutomationElement* a, IUIAutomationElement* b, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(SAFEARRAY* a, SAFEARRAY* b, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(void* hwnd, IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT point, IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache(IUnknown* cache_request, IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache(void* hwnd, IUnknown* cache_request,
                                                                IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache(POINT point, IUnknown* cache_request,
                                                               IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache(IUnknown* cache_request,
                                                                IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker(IUIAutomationCondition* condition,
                                                     IUIAutomationTreeWalker** walker) = 0;
  // The raw view holds all elements, the control view leaves out those that are not controls, and
  // the content view narrows that further. The same element can therefore have a different parent
  // or sibling depending on the walker.
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker(IUIAutomationTreeWalker** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker(IUIAutomationTreeWalker** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker(IUIAutomationTreeWalker** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest(IUnknown** cache_request) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition(IUIAutomationCondition** condition) = 0;
  // The VARIANT's type has to match the property's: a condition on kControlTypeProperty takes
  // VT_I4 with, for example, 50004. It is passed by value, so the caller still clears its own
  // copy.
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(PropertyId property, VARIANT value,
                                                            IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyConditionEx(PropertyId property, VARIANT value, int flags,
                                                              IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndCondition(IUIAutomationCondition* a, IUIAutomationCondition* b,
                                                       IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndConditionFromArray(SAFEARRAY* conditions,
                                                                IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndConditionFromNativeArray(IUIAutomationCondition** conditions, int count,
                                                                      IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOrCondition(IUIAutomationCondition* a, IUIAutomationCondition* b,
                                                      IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOrConditionFromArray(SAFEARRAY* conditions,
                                                               IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOrConditionFromNativeArray(IUIAutomationCondition** conditions, int count,
                                                                     IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateNotCondition(IUIAutomationCondition* inner,
                                                       IUIAutomationCondition** condition) = 0;
  // Event handlers (not used: the program asks, it does not subscribe).
  virtual HRESULT STDMETHODCALLTYPE AddAutomationEventHandler(int event, IUIAutomationElement* element, int scope,
                                                              IUnknown* cache_request, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAutomationEventHandler(int event, IUIAutomationElement* element,
                                                                 IUnknown* handler) = 0;
  // The native array form comes before the SAFEARRAY form in the vtable. Their parameter lists are
  // close enough that swapping the two declarations would compile and still call the wrong method.
  virtual HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandlerNativeArray(IUIAutomationElement* element, int scope,
                                                                              IUnknown* cache_request,
                                                                              IUnknown* handler, PropertyId* properties,
                                                                              int count) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandler(IUIAutomationElement* element, int scope,
                                                                   IUnknown* cache_request, IUnknown* handler,
                                                                   SAFEARRAY* properties) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemovePropertyChangedEventHandler(IUIAutomationElement* element,
                                                                      IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddStructureChangedEventHandler(IUIAutomationElement* element, int scope,
                                                                    IUnknown* cache_request, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveStructureChangedEventHandler(IUIAutomationElement* element,
                                                                       IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddFocusChangedEventHandler(IUnknown* cache_request, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFocusChangedEventHandler(IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAllEventHandlers() = 0;
  // Conversions and the rest of the client's helpers (unused).
  virtual HRESULT STDMETHODCALLTYPE IntNativeArrayToSafeArray(int* values, int count, SAFEARRAY** array) = 0;
  virtual HRESULT STDMETHODCALLTYPE IntSafeArrayToNativeArray(SAFEARRAY* array, int** values, int* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE RectToVariant(RECT rect, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE VariantToRect(VARIANT value, RECT* rect) = 0;
  virtual HRESULT STDMETHODCALLTYPE SafeArrayToRectNativeArray(SAFEARRAY* rects, RECT** out, int* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateProxyFactoryEntry(IUnknown* factory, IUnknown** entry) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProxyFactoryMapping(IUnknown** mapping) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyProgrammaticName(PropertyId property, BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPatternProgrammaticName(PatternId pattern, BSTR* name) = 0;
  // Fills two parallel arrays, where the name at an index belongs to the id at the same index.
  // Both belong to the caller.
  virtual HRESULT STDMETHODCALLTYPE PollForPotentialSupportedPatterns(IUIAutomationElement* element, SAFEARRAY** ids,
                                                                      SAFEARRAY** names) = 0;
  virtual HRESULT STDMETHODCALLTYPE PollForPotentialSupportedProperties(IUIAutomationElement* element, SAFEARRAY** ids,
                                                                        SAFEARRAY** names) = 0;
  // Recognises the marker that GetCurrentPropertyValueEx returns for an unsupported property when
  // defaults are ignored.
  virtual HRESULT STDMETHODCALLTYPE CheckNotSupported(VARIANT value, BOOL* not_supported) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReservedNotSupportedValue(IUnknown** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReservedMixedAttributeValue(IUnknown** value) = 0;
  // A child_id of 0 (CHILDID_SELF) means the accessible object itself; other values name one of
  // its simple children.
  virtual HRESULT STDMETHODCALLTYPE ElementFromIAccessible(IUnknown* accessible, int child_id,
                                                           IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromIAccessibleBuildCache(IUnknown* accessible, int child_id,
                                                                     IUnknown* cache_request,
                                                                     IUIAutomationElement** element) = 0;
};

}  // namespace qh::platform::windows::uia
