// Placement of the overlay and of the controls panel, the panel's layout changes, dragging, and
// the outside-click monitor's rules.
#include <limits>

#include "overlay_fixture.hpp"

namespace qh::test {
namespace {

using overlay_geometry::WorkArea;
using platform::MouseButton;
using platform::MouseButtonAction;
using settings::OverlayPosition;

// Tests the placement rules twice: first as plain arithmetic on tables of work areas and scales,
// then through simulated windows, page calls and a simulated mouse hook. GeometryTest creates both
// windows; its tests open or close the panel with expand() and read the outcome from the layout,
// the window positions and the events. Clicks and drags take effect later, so a test first waits
// for the hook's delivery, then drains the shell, and only then checks. The layout revision keeps
// counting within a test, so expected numbers depend on the calls before them.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Converting a double outside the 32-bit range, or NaN, to an integer is undefined in C++, so the
// helpers must settle these cases themselves: too large or too small goes to the nearest limit,
// NaN to 0.
TEST(OverlayArithmetic, RoundsHalfAwayFromZeroAndSaturates) {
  EXPECT_EQ(overlay_geometry::round_i32(2.5), 3);
  EXPECT_EQ(overlay_geometry::round_i32(-2.5), -3);
  EXPECT_EQ(overlay_geometry::round_i32(67.5), 68);
  EXPECT_EQ(overlay_geometry::round_i32(1e20), kMax);
  EXPECT_EQ(overlay_geometry::round_i32(-1e20), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(overlay_geometry::round_i32(std::nan("")), 0);
  EXPECT_EQ(overlay_geometry::trunc_i32(-2.9), -2);
  EXPECT_EQ(overlay_geometry::add_i32(kMax, 10), kMax);
}

// Input is in physical pixels, the result in logical ones. Top centres the 36 wide overlay, 1920 /
// 2 - 18 = 942, with 4 above it. Bottom puts it 54 left of the right edge and centres its height
// of 72 at three quarters of the area: 1040 * 3/4 - 36 = 744.
TEST(OverlayPlacement, DefaultPositionOnWorkAreaAndScale) {
  struct Case {
    WorkArea area;
    double scale;
    OverlayPosition position;
    double x, y;
  };
  // Offsets are rounded to whole physical pixels before dividing by the scale. At 1.25, 54 becomes
  // 67.5, then 68, so x is (2400 - 68) / 1.25 = 1865.6 and not 1866. The position None is placed
  // like Bottom.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 1, OverlayPosition::Top, 942, 4},
      {{0, 0, 2880, 1560}, 1.5, OverlayPosition::Top, 942, 4},
      {{0, 0, 1920, 1040}, 1, OverlayPosition::Bottom, 1866, 744},
      {{0, 0, 2400, 1300}, 1.25, OverlayPosition::Bottom, 1865.6, 744},
      {{0, 0, 3840, 2080}, 2, OverlayPosition::Bottom, 1866, 744},
      {{0, 0, 1920, 1040}, 1, OverlayPosition::None, 1866, 744},
      // Monitors left of and above the primary one.
      {{-1920, 0, 1920, 1040}, 1, OverlayPosition::Bottom, -54, 744},
      {{-1920, 0, 1920, 1040}, 1, OverlayPosition::Top, -978, 4},
      {{-2400, -1300, 2400, 1300}, 1.25, OverlayPosition::Bottom, -54.4, -296},
      {{-3840, -2080, 3840, 2040}, 2, OverlayPosition::Bottom, -54, -1040 + 765 - 36},
      // Sums beyond 32 bits saturate.
      {{kMax - 100, 0, 4000, 1040}, 1, OverlayPosition::Bottom, kMax - 54, 744},
  };
  for (const auto& c : cases) {
    auto [x, y] = overlay::overlay_position_on(c.area, c.scale, c.position);
    // Compared with a tolerance because values such as 1865.6 have no exact binary form.
    EXPECT_NEAR(x, c.x, 1e-9) << c.area.x << "," << c.area.y << " s=" << c.scale;
    EXPECT_NEAR(y, c.y, 1e-9) << c.area.x << "," << c.area.y << " s=" << c.scale;
  }
}

// All values are physical pixels. The panel is 320 square at scale 1 and stands 8 away from the
// overlay: 44 to the right of its origin if that fits, otherwise 328 to the left. It starts 124
// higher, so that both centres line up, and is then clamped to the area.
TEST(OverlayPlacement, PanelBesideTheOverlayOnEveryEdge) {
  struct Case {
    const char* name;
    std::int32_t ox, oy;
    WorkArea area;
    double scale;
    std::int32_t x, y;
  };
  // At scale 1.25 the distances grow to 410 and 155: 2332 - 410 = 1922 and 930 - 155 = 775. At the
  // top edge 50 - 124 is negative and becomes 0; at the bottom 876 becomes 1040 - 320 = 720. A
  // panel that cannot fit starts at the area's origin.
  const Case cases[] = {
      {"right edge goes left", 1866, 744, {0, 0, 1920, 1040}, 1, 1538, 620},
      {"top edge clamps", 100, 50, {0, 0, 1920, 1040}, 1, 144, 0},
      {"left edge", 0, 500, {0, 0, 1920, 1040}, 1, 44, 376},
      {"bottom edge clamps", 100, 1000, {0, 0, 1920, 1040}, 1, 144, 720},
      {"scale 1.25 right edge", 2332, 930, {0, 0, 2400, 1300}, 1.25, 1922, 775},
      {"scale 2 right edge", 3732, 1488, {0, 0, 3840, 2080}, 2, 3076, 1240},
      {"scale 2 top left corner", 0, 0, {0, 0, 3840, 2080}, 2, 88, 0},
      {"negative origin", -54, 744, {-1920, 0, 1920, 1040}, 1, -382, 620},
      {"negative origin above", -300, -1000, {-1920, -1080, 1920, 1040}, 1, -628, -1080},
      {"panel larger than the area", 10, 10, {0, 0, 200, 200}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_geometry::controls_panel_position(c.ox, c.oy, c.area, c.scale), std::pair(c.x, c.y)) << c.name;
  }
}

// Starts each test with both windows created and still hidden.
class GeometryTest : public OverlayTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, since creating windows needs its app.
    OverlayTest::SetUp();
    create_windows();
    overlay = window(overlay_geometry::kOverlayLabel);
    controls = window(overlay_geometry::kControlsLabel);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use both pointers
    // without checking them.
    ASSERT_TRUE(overlay && controls);
  }
  // Calls from the overlay page, with a different command depending on the argument: a given
  // revision is sent along as the expected one, while without it the change is unconditional.
  PageAnswer expand(bool expanded, std::optional<std::uint64_t> revision = std::nullopt) {
    FakePage page(sim, "recording_overlay");
    if (revision)
      return page.invoke("request_overlay_expanded", {{"expanded", expanded}, {"expectedRevision", *revision}});
    return page.invoke("set_overlay_expanded", {{"expanded", expanded}});
  }
  std::size_t layout_events() { return shell().events_named("overlay-layout").size(); }
  overlay_geometry::OverlayLayout get_layout() { return overlay_geometry::get_overlay_layout(app()); }
  std::shared_ptr<platform::sim::SimWindow> overlay, controls;
};

TEST_F(GeometryTest, WindowsAreCreatedHiddenWithTheOverlayAttributes) {
  // Both windows load the same page with the same flags; title and size tell them apart.
  for (auto w : {overlay, controls}) {
    const auto& c = w->config();
    EXPECT_EQ(c.url, "src/overlay/index.html");
    EXPECT_FALSE(w->visible());
    EXPECT_TRUE(c.transparent && c.always_on_top && c.skip_taskbar && c.visible_on_all_workspaces &&
                c.accept_first_mouse);
    // With focus and focusable off, showing a window does not take the keyboard from the
    // application in use.
    EXPECT_FALSE(c.resizable || c.decorations || c.shadow || c.focus || c.focusable);
  }
  EXPECT_EQ(overlay->config().title, "Quillharbor Overlay");
  EXPECT_EQ(controls->config().title, "Quillharbor Recording Controls");
  EXPECT_EQ(overlay->inner_size()->width, 36);
  EXPECT_EQ(overlay->inner_size()->height, 72);
  EXPECT_EQ(controls->inner_size()->width, 320);
  // The sim desktop's primary work area is 1920 x 1040 at scale 1: bottom placement.
  EXPECT_EQ(overlay->outer_position()->x, 1866);
  EXPECT_EQ(overlay->outer_position()->y, 744);
}

TEST_F(GeometryTest, ExpandPlacesThePanelAndCollapseAlwaysCounts) {
  auto open = expand(true);
  ASSERT_TRUE(open.ok) << open.value;
  // The panel's place is reported relative to the overlay: 1538 - 1866 = -328 and 620 - 744 =
  // -124.
  EXPECT_EQ(overlay_geometry::to_json(get_layout()).dump(),
            R"({"revision":1,"expanded":true,"panelLeft":-328.0,"panelTop":-124.0})");
  // Parsed back from text, so that the order of the keys does not matter in the comparison.
  EXPECT_EQ(open.value, json::parse(overlay_geometry::to_json(get_layout()).dump()));
  EXPECT_TRUE(controls->visible());
  EXPECT_EQ(controls->outer_position()->x, 1538);
  EXPECT_EQ(controls->outer_position()->y, 620);

  // A stale revision changes nothing and says nothing.
  const auto events = layout_events();
  // The layout is at revision 1 by now, so a request expecting 0 is out of date; it is answered
  // with the current layout.
  auto stale = expand(true, 0);
  EXPECT_EQ(stale.value.dump(), open.value.dump());
  EXPECT_EQ(layout_events(), events);
  // Collapsing ignores the revision, and collapsing twice still counts.
  EXPECT_EQ(expand(false, 0).value["revision"], 2);
  EXPECT_FALSE(controls->visible());
  EXPECT_EQ(expand(false).value["revision"], 3);
  // Each of the two collapses was announced, including the one on a panel that was already closed.
  EXPECT_EQ(layout_events(), events + 2);
  EXPECT_EQ(FakePage(sim).invoke("get_overlay_layout").value["revision"], 3);
}

TEST_F(GeometryTest, OverlayOffEveryWorkAreaUsesTheFirstMonitor) {
  // A's work area ends at 1040, 40 above the monitor's own edge. B sits to its right with a scale
  // of 1.25.
  shell().set_monitors({platform::Monitor{"A", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0},
                        platform::Monitor{"B", {1920, 0}, {2400, 1350}, {1920, 0}, {2400, 1300}, 1.25}});
  ASSERT_TRUE(overlay->set_position({500, 1060}).has_value());  // over the taskbar of A
  auto open = expand(true);
  ASSERT_TRUE(open.ok);
  // Measured on A: 500 + 44 = 544, and 1060 - 124 = 936 is clamped to 1040 - 320 = 720.
  EXPECT_EQ(controls->outer_position()->x, 544);
  EXPECT_EQ(controls->outer_position()->y, 720);
  ASSERT_TRUE(overlay->set_position({2500, 600}).has_value());  // on B, scale 1.25
  open = expand(true);
  // On B the distances are scaled: 2500 + 55 = 2555 and 600 - 155 = 445. The reported offsets are
  // divided by the scale again, which gives 44 and -124.
  EXPECT_EQ(controls->outer_position()->x, 2555);
  EXPECT_EQ(controls->outer_position()->y, 445);
  EXPECT_DOUBLE_EQ(open.value["panelLeft"].get<double>(), 44);
  EXPECT_DOUBLE_EQ(open.value["panelTop"].get<double>(), -124);
}

TEST_F(GeometryTest, MissingWindowsOrMonitorsAreReported) {
  // The checks run in the order overlay, controls, monitor. Each step here removes something that
  // is checked earlier, so the message changes although the later things are still missing.
  shell().set_monitors({});
  EXPECT_EQ(expand(true).error(), "No display available");
  ASSERT_TRUE(controls->close().has_value());
  EXPECT_EQ(expand(true).error(), "Recording controls unavailable");
  ASSERT_TRUE(overlay->close().has_value());
  EXPECT_EQ(expand(true).error(), "Overlay unavailable");
  EXPECT_EQ(FakePage(sim).invoke("remember_companion_position").error(), "Overlay unavailable");
}

TEST_F(GeometryTest, ClicksOutsideBothWindowsCollapseThePanel) {
  struct Case {
    const char* name;
    MouseButtonAction action;
    MouseButton button;
    platform::Position cursor;
    bool collapses;
  };
  // The overlay covers 1866 to 1902 by 744 to 816 and the open panel 1538 to 1858 by 620 to 940;
  // the two inside points fall within these.
  const Case cases[] = {
      {"right press outside", MouseButtonAction::Press, MouseButton::Right, {10, 10}, true},
      {"middle press outside", MouseButtonAction::Press, MouseButton::Middle, {10, 10}, true},
      {"other button outside", MouseButtonAction::Press, MouseButton::Other, {10, 10}, true},
      {"left press outside", MouseButtonAction::Press, MouseButton::Left, {10, 10}, true},
      {"press on the overlay", MouseButtonAction::Press, MouseButton::Left, {1870, 750}, false},
      {"press on the panel", MouseButtonAction::Press, MouseButton::Right, {1600, 700}, false},
      {"release outside", MouseButtonAction::Release, MouseButton::Left, {10, 10}, false},
  };
  for (const auto& c : cases) {
    // Opened anew for each case, as the one before may have closed it.
    ASSERT_TRUE(expand(true).ok);
    // The click itself carries no place; the monitor asks the shell for the cursor, which must
    // therefore be set first.
    shell().set_cursor_position(c.cursor);
    hook->click(c.action, c.button);
    // Two waits are needed: the first until the hook has passed the click on, the second until the
    // main thread has done the work that follows from it.
    ASSERT_TRUE(hook->wait_delivered(5s));
    ASSERT_TRUE(shell().drain());
    EXPECT_EQ(!get_layout().expanded, c.collapses) << c.name;
    EXPECT_EQ(!controls->visible(), c.collapses) << c.name;
  }
}

TEST_F(GeometryTest, DragEndRefitsThePanelOnceAndSavesThePositionOnce) {
  ASSERT_TRUE(expand(true).ok);
  const auto revision = get_layout().revision;
  // A release with no drag in progress changes nothing.
  hook->click(MouseButtonAction::Release, MouseButton::Left);
  ASSERT_TRUE(hook->wait_delivered(5s));
  ASSERT_TRUE(shell().drain());
  EXPECT_EQ(get_layout().revision, revision);

  ASSERT_TRUE(FakePage(sim, "recording_overlay").invoke("start_overlay_drag").ok);
  ASSERT_TRUE(shell().drain());
  EXPECT_EQ(overlay->drag_starts(), 1);
  EXPECT_TRUE(overlay_geometry::is_dragging(app()));
  // The simulated drag only counts its start and does not move the window, so the test sets the
  // final place itself.
  ASSERT_TRUE(overlay->set_position({100, 50}).has_value());  // where the user let go
  hook->click(MouseButtonAction::Release, MouseButton::Left);
  // The first release ends the drag and clears the flag; this second one finds no drag and must
  // not refit again, hence exactly one more revision below.
  hook->click(MouseButtonAction::Release, MouseButton::Left);
  ASSERT_TRUE(hook->wait_delivered(5s));
  ASSERT_TRUE(shell().drain());
  EXPECT_FALSE(overlay_geometry::is_dragging(app()));
  EXPECT_EQ(get_layout().revision, revision + 1);
  // The refit uses the new place: 100 + 44 = 144, and 50 - 124 is clamped to 0.
  EXPECT_EQ(controls->outer_position()->x, 144);
  EXPECT_EQ(controls->outer_position()->y, 0);
  EXPECT_EQ(settings::read_settings(app()).overlay_location, (settings::OverlayLocation{100, 50}));
}

// Without the monitor nothing would ever see the drag end: the flag must not stay set.
TEST_F(OverlayTest, DragIsNotLeftMarkedWhenTheHookCannotBeInstalled) {
  // Set before the windows exist, because creating them installs the hook. That is why this test
  // uses the base fixture and not GeometryTest, whose SetUp has already created them.
  hook->fail_install("no input extension");
  log::ScopedCapture logs;
  on_main([&] { overlay::create_overlay_windows(app()); });
  // The failure is reported some time after creation; the drag must wait until the monitor is
  // known to be missing.
  ASSERT_TRUE(eventually([&] { return logs.sink().contains("Outside-click monitoring unavailable"); }));
  ASSERT_TRUE(FakePage(sim, "recording_overlay").invoke("start_overlay_drag").ok);
  ASSERT_TRUE(shell().drain());
  EXPECT_EQ(window(overlay_geometry::kOverlayLabel)->drag_starts(), 1) << "the drag itself still works";
  EXPECT_FALSE(overlay_geometry::is_dragging(app()));
  // The page can still save the place.
  ASSERT_TRUE(FakePage(sim).invoke("remember_companion_position").ok);
  // The simulated drag moved nothing, so the default bottom place is what gets saved.
  EXPECT_EQ(settings::read_settings(app()).overlay_location, (settings::OverlayLocation{1866, 744}));
}

TEST_F(GeometryTest, AnOpenPanelFollowsTheOverlay) {
  ASSERT_TRUE(expand(true).ok);
  on_main([&] { overlay_geometry::follow_overlay_move(app(), 100, 500); });
  // While following, the panel keeps its offset from the overlay and is not clamped: x becomes
  // -228, outside the work area.
  EXPECT_EQ(controls->outer_position()->x, 100 - 328);
  EXPECT_EQ(controls->outer_position()->y, 500 - 124);
  ASSERT_TRUE(expand(false).ok);
  on_main([&] { overlay_geometry::follow_overlay_move(app(), 900, 500); });
  EXPECT_EQ(controls->outer_position()->x, 100 - 328) << "a closed panel stays";
}

TEST_F(GeometryTest, FailedDragStartClearsTheFlagAndIsLogged) {
  log::ScopedCapture logs;
  overlay->fail_next_drag("no pointer");
  overlay_geometry::begin_overlay_drag(app());
  // A flag left set would make the next button release count as the end of a drag, with a refit
  // and a saved position.
  EXPECT_FALSE(overlay_geometry::is_dragging(app()));
  EXPECT_TRUE(logs.sink().contains("Could not drag recording overlay: no pointer"));
}

TEST_F(GeometryTest, SavedLocationIsRestoredClampedOrDropped) {
  struct Case {
    const char* name;
    OverlayPosition position;
    settings::OverlayLocation saved;
    double x, y;
    bool kept;
  };
  // Pulling in keeps the whole overlay in the work area: x at most 1920 - 36 = 1884, y at most
  // 1040 - 72 = 968. With Bottom, a saved place a few pixels from the bottom centre (942, 968) is
  // removed from the settings and the default is used. A place on no monitor stays saved.
  const Case cases[] = {
      {"inside", OverlayPosition::Bottom, {300, 200}, 300, 200, true},
      {"partly off is pulled in", OverlayPosition::Bottom, {1910, 1030}, 1884, 968, true},
      {"on no monitor is ignored and kept", OverlayPosition::Bottom, {5000, 200}, 1866, 744, true},
      {"bottom centre is dropped", OverlayPosition::Bottom, {945, 969}, 1866, 744, false},
      {"bottom centre with top is restored", OverlayPosition::Top, {945, 969}, 945, 968, true},
  };
  for (const auto& c : cases) {
    // Closes the windows of SetUp or of the previous case, so that the creation below starts
    // afresh and reads the saved location again.
    on_main([&] {
      for (auto label : {overlay_geometry::kOverlayLabel, overlay_geometry::kControlsLabel}) {
        if (auto w = app().window(label)) (void)w->close();
      }
    });
    // Written before the windows are created, since the location is applied at creation.
    change_settings([&](settings::AppSettings& s) {
      s.overlay_position = c.position;
      s.overlay_location = c.saved;
    });
    on_main([&] { overlay::create_overlay_windows(app()); });
    // Looked up again by label, because the fixture's own pointer still refers to the closed
    // window.
    auto w = window(overlay_geometry::kOverlayLabel);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->outer_position()->x, c.x) << c.name;
    EXPECT_EQ(w->outer_position()->y, c.y) << c.name;
    EXPECT_EQ(settings::read_settings(app()).overlay_location.has_value(), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace qh::test
