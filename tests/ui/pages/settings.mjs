// The Settings page against the real program: every tab renders without console errors (screenshots
// kept under screenshots/ of the test's working directory); changes made on the page reach the core
// and are there again after a restart; the shortcut editor records a new shortcut, and leaving
// Settings in the middle of a capture resumes the shortcut.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, invokeIn, openSettingsTab, patience, signIn, watchErrors, withProgram } from "./harness.mjs";

const TABS = ["Recording & notes", "Privacy & storage", "Appearance", "Account", "Advanced"];

// Records every command the page sends to the core over the page bridge's socket.
function recordCommands(page) {
  const log = [];
  page.on("websocket", (ws) =>
    ws.on("framesent", (frame) => {
      try {
        const m = JSON.parse(frame.payload);
        if (m.type === "invoke") log.push(`${m.cmd} ${JSON.stringify(m.args)}`);
      } catch {
        // Not a command.
      }
    }),
  );
  return log;
}

async function until(condition, what, ms = 10000) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    if (condition()) return;
  }
  throw new Error(`no ${what} within ${ms} ms`);
}

async function settingsOf(page) {
  const answer = await invokeIn(page, "get_settings");
  check(answer.ok, `get_settings: ${JSON.stringify(answer)}`);
  return answer.value;
}

await withProgram(async ({ context, address, restart }) => {
  const errors = [];
  let page = await context.newPage();
  watchErrors(page, errors);
  const commands = recordCommands(page);
  page.setDefaultTimeout(patience(20000));
  await page.goto(address);
  await signIn(page);

  // Every tab, with a screenshot.
  const dir = join(process.cwd(), "screenshots");
  mkdirSync(dir, { recursive: true });
  for (const tab of TABS) {
    await openSettingsTab(page, tab);
    await page.waitForTimeout(300);
    const shot = await page.screenshot({ fullPage: true });
    check(shot.length > 10000, `${tab}: screenshot of ${shot.length} bytes looks blank`);
    writeFileSync(join(dir, `settings-${tab.replace(/\W+/g, "-").toLowerCase()}.png`), shot);
  }
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);

  // Changes on the page.
  const initial = await settingsOf(page);
  await openSettingsTab(page, "Recording & notes");
  await page.click("button.mode-card >> text=Dictation");
  await page.click("[role=radiogroup][aria-label='Dictation cleanup style'] >> text=Verbatim");
  await page.click("[role=radiogroup][aria-label='Dictation delivery mode'] >> text=Live");
  await page.click("[role=switch][aria-label='Audio Feedback']");
  await page.fill("input[aria-label='Add a custom word']", "Adalimumab, adalimumab, b/c");
  await page.press("input[aria-label='Add a custom word']", "Enter");
  await page.waitForSelector("button[aria-label='Remove Adalimumab']");
  await openSettingsTab(page, "Appearance");
  await page.click("[data-row='Overlay position'] .qh-select");
  await page.click("[role=option] >> text=Top");
  await openSettingsTab(page, "Advanced");
  await page.click("[role=switch][aria-label='Compatibility insertion']");

  // A new shortcut: Ctrl, then K, released in turn.
  await openSettingsTab(page, "Recording & notes");
  await page.click(".shortcut-editor button");
  await page.keyboard.down("Control");
  await page.keyboard.down("k");
  await page.keyboard.up("k");
  await page.keyboard.up("Control");
  await page.waitForSelector(".shortcut-editor button >> text=ctrl+k");

  await page.waitForFunction(() => !document.querySelector("[aria-busy=true]"));
  const before = await settingsOf(page);
  const expected = {
    ai_scribe_enabled: false,
    dictation_mode: "verbatim",
    streaming_mode_enabled: true,
    audio_feedback: initial.audio_feedback !== true,
    overlay_position: "top",
    compatibility_paste_enabled: true,
  };
  for (const [key, value] of Object.entries(expected)) {
    check(JSON.stringify(before[key]) === JSON.stringify(value), `${key} in the core: ${JSON.stringify(before[key])}`);
  }
  check(JSON.stringify(before.custom_words) === '["Adalimumab"]', `custom words ${JSON.stringify(before.custom_words)}`);
  check(before.bindings?.transcribe?.current_binding === "ctrl+k", `binding ${JSON.stringify(before.bindings)}`);
  check(commands.includes('suspend_binding {"id":"transcribe"}'), `suspend not sent: ${commands}`);
  check(commands.includes('resume_binding {"id":"transcribe"}'), `resume not sent: ${commands}`);

  // Leaving Settings while a capture runs resumes the shortcut.
  commands.length = 0;
  await page.click(".shortcut-editor button");
  await page.waitForSelector(".shortcut-capture >> text=Press keys...");
  // (the overlay's "open Home" moves the page without a click, which would end the capture itself)
  check((await invokeIn(page, "open_companion_home", { section: "home" })).ok, "open_companion_home refused");
  await page.waitForSelector("#section-title >> text=Home");
  await until(() => commands.includes('resume_binding {"id":"transcribe"}'), "resume after leaving Settings");
  check(!commands.some((c) => c.startsWith("change_binding")), `a binding changed on leaving: ${commands}`);
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);

  // After a restart the core still has every change, and the page shows them.
  await page.close();
  const again = await restart();
  page = await context.newPage();
  watchErrors(page, errors);
  page.setDefaultTimeout(patience(20000));
  await page.goto(again);
  await signIn(page);
  const after = await settingsOf(page);
  for (const key of [...Object.keys(expected), "custom_words", "bindings"]) {
    check(JSON.stringify(after[key]) === JSON.stringify(before[key]), `${key} after the restart: ${JSON.stringify(after[key])}`);
  }
  await openSettingsTab(page, "Recording & notes");
  await page.waitForSelector("[role=radiogroup][aria-label='Dictation cleanup style'] [aria-checked=true] >> text=Verbatim");
  await page.waitForSelector(".shortcut-editor button >> text=ctrl+k");
  await page.waitForSelector("button[aria-label='Remove Adalimumab']");
  await openSettingsTab(page, "Appearance");
  await page.waitForSelector("[data-row='Overlay position'] .qh-select >> text=Top");
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
});
