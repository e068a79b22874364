// What a first user sees, against the real program: the notice's dismiss button clears a recording
// error of the companion snapshot for good (until a new one comes); the texts name the system the
// page runs on (the search hint, the call-audio sentences, local AI's unavailability); and the
// setup panel and the screens visited have no serious or critical axe-core violation.
import {
  axeInto,
  check,
  currentContext,
  invokeIn,
  openSettingsTab,
  signIn,
  watchErrors,
  withModel,
  withProgram,
} from "./harness.mjs";

const MAC_AGENT =
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

await withProgram(
  async ({ context, address, ui }) => {
    const errors = [];
    const problems = [];
    const axe = axeInto(problems, ui);
    const page = await context.newPage();
    watchErrors(page, errors);
    page.setDefaultTimeout(30000);
    await page.goto(address);

    // 0. At 720x560 the build line lies over none of the sign-in screen's controls and links.
    await page.setViewportSize({ width: 720, height: 560 });
    await page.waitForSelector("form#sign-in");
    await page.waitForFunction(() => /\d/.test(document.getElementById("build-identity")?.textContent ?? ""));
    const covered = await page.evaluate(() => {
      const line = document.getElementById("build-identity").getBoundingClientRect();
      return [...document.querySelectorAll("button, a[href], input")]
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return r.width > 0 && Math.min(r.right, line.right) - Math.max(r.left, line.left) > 1 && Math.min(r.bottom, line.bottom) - Math.max(r.top, line.top) > 1;
        })
        .map((el) => el.textContent.trim() || el.getAttribute("name"));
    });
    check(covered.length === 0, `the build line lies over: ${covered.join(", ")}`);
    await page.setViewportSize({ width: 1280, height: 800 });
    await signIn(page);
    await page.waitForSelector(".recording-card");

    // 1. A recording error reported by the core shows in the notice; dismissing it clears it, and
    // it stays cleared while the snapshot changes (a pause), until a new error comes.
    // Start recording from the keyboard: the focus stays on the button, now "Finish recording".
    await page.waitForFunction(() => !document.querySelector(".recording-card .record-button")?.disabled);
    await page.focus(".recording-card .record-button");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".recording-card[data-status=Recording]");
    await page.waitForFunction(() => !document.querySelector(".recording-card .record-button")?.disabled);
    const focused = await page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");
    check(focused === "Finish recording", `the focus after Start recording is on "${focused}"`);
    const context1 = await currentContext(page);
    const message = "Couldn’t insert the text. It is on the clipboard.";
    const reported = await invokeIn(page, "report_recording_error", { context: context1, message });
    check(reported.ok, `report_recording_error ${JSON.stringify(reported)}`);
    const notice = page.locator(".notice[role=alert]");
    await notice.locator("p", { hasText: message }).waitFor();
    await axe(page, "home with a notice");
    await notice.locator("button[aria-label='Dismiss message']").click();
    await notice.waitFor({ state: "detached", timeout: 5000 }).catch(() => {
      throw new Error("the dismissed notice stayed");
    });
    check((await invokeIn(page, "pause_visit", { paused: true })).ok, "the visit did not pause");
    await page.waitForFunction(() => document.querySelector(".recording-card")?.getAttribute("data-status") === "Paused");
    check((await notice.count()) === 0, "the dismissed error came back with the next snapshot");
    const again = await invokeIn(page, "report_recording_error", { context: context1, message: "Paste failed again." });
    check(again.ok, "second report refused");
    await notice.locator("p", { hasText: "Paste failed again." }).waitFor();
    await notice.locator("button[aria-label='Dismiss message']").click();
    await notice.waitFor({ state: "detached", timeout: 5000 });

    // 2. Texts of this system (Linux): no macOS-only sentence, Ctrl+K, local AI names Linux.
    const kbd = (await page.locator(".search-button kbd").textContent())?.trim();
    check(kbd === "Ctrl+K", `search hint on Linux: ${kbd}`);
    const uzu = await invokeIn(page, "get_uzu_status");
    check(uzu.value?.status?.error === "Local AI is not available on Linux yet.", `local AI status ${JSON.stringify(uzu.value)}`);
    await page.click("nav[aria-label=Preferences] >> text=Help & shortcuts");
    await page.waitForSelector(".help-page");
    await page.locator(".help-page summary", { hasText: "Microphone, call audio, and permissions" }).click();
    const helpText = await page.locator(".help-page").textContent();
    check(!/macOS/.test(helpText), "Help speaks of macOS on Linux");
    await axe(page, "help");
    await openSettingsTab(page, "Recording & notes");
    const settingsText = await page.locator("main").textContent();
    check(!/macOS/.test(settingsText), "Settings speak of macOS on Linux");
    await axe(page, "settings-recording");

    // The setup panel: Escape closes it, the theme's buttons, and axe-clean.
    await page.evaluate(() => window.__QUILLHARBOR__.invoke("open_companion_home", { section: "setup" }));
    const setup = page.locator("[role=dialog][aria-label='Set up Quillharbor']");
    await setup.waitFor();
    const continueButton = setup.locator("button", { hasText: "Continue to Quillharbor" });
    check((await continueButton.getAttribute("class"))?.includes("primary-button"), "setup's continue button is not a theme button");
    await axe(page, "setup");
    await page.keyboard.press("Escape");
    await setup.waitFor({ state: "detached" });

    // 3. The same pages on macOS say ⌘K and keep the macOS sentence about call audio.
    const mac = await context.newPage();
    watchErrors(mac, errors, "mac");
    mac.setDefaultTimeout(30000);
    await mac.addInitScript((agent) => Object.defineProperty(Navigator.prototype, "userAgent", { get: () => agent }), MAC_AGENT);
    await mac.goto(address);
    await mac.waitForSelector(".workspace, form#sign-in");
    if (await mac.locator("form#sign-in").count()) await signIn(mac);
    const macKbd = (await mac.locator(".search-button kbd").textContent())?.trim();
    check(macKbd === "⌘K", `search hint on macOS: ${macKbd}`);
    await mac.click("nav[aria-label=Preferences] >> text=Help & shortcuts");
    await mac.locator(".help-page summary", { hasText: "Microphone, call audio, and permissions" }).click();
    check(/requires macOS 14\.2 or later/.test(await mac.locator(".help-page").textContent()), "Help lost the macOS sentence on macOS");
    await mac.close();

    check(problems.length === 0, `axe:\n${problems.join("\n")}`);
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  },
  { memoryCloud: true, beforeStart: (dataDir) => withModel(dataDir) },
);
