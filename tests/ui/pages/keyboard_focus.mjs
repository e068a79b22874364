// The keyboard against the real program: the walkthrough and the setup panel close on Escape from
// a control inside, also after the control that had the focus went away, and give the focus back to
// the button that opened them; an opened note has the focus; the template list (empty here) and the
// model menu are axe-clean; an open drop-down list follows its button when the window shrinks; and
// Help names the control on Home where AI Scribe's template is chosen.
import { TEST_USER, axeInto, check, invokeIn, openSettingsTab, openSignedIn, withModel, withProgram } from "./harness.mjs";

// The focused element, described: its text or name, or "the page body".
const focusedText = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "the page body";
    return (el.getAttribute("aria-label") ?? el.textContent ?? el.tagName).trim();
  });

await withProgram(
  async ({ context, address, ui }) => {
    const errors = [];
    const problems = [];
    const axe = axeInto(problems, ui);
    const { page } = await openSignedIn(context, address, errors);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForSelector(".recording-card");

    // 1. Help names the list on Home where AI Scribe's template is chosen, and Home has it.
    await page.click("nav[aria-label=Preferences] >> text=Help & shortcuts");
    await page.waitForSelector(".help-page");
    const steps = await page.locator(".help-steps").textContent();
    check(/For AI Scribe, pick the note template in Recording template, beside the microphone on Home/.test(steps), `Help on templates: ${steps}`);
    await page.click("nav[aria-label='Main navigation'] >> text=Home");
    const picker = page.getByRole("button", { name: /^Recording template/ });
    check((await picker.count()) === 1, "Home has no Recording template list");
    check((await page.locator(".card-inputs .home-template-picker").count()) === 1, "the Recording template list is not beside the microphone");

    // 2. The walkthrough, opened from the keyboard: Escape from a button inside closes it and the
    // focus is back on "Try the walkthrough"; a button that becomes disabled under the focus (Back on
    // the first step) leaves the focus inside, and Escape still closes.
    await page.click("nav[aria-label=Preferences] >> text=Help & shortcuts");
    const tryIt = page.getByRole("button", { name: "Try the walkthrough" });
    const walkthrough = page.locator("[role=dialog][aria-label='Quillharbor walkthrough']");
    await tryIt.focus();
    await page.keyboard.press("Enter");
    await walkthrough.waitFor();
    await walkthrough.getByRole("button", { name: "Skip guide" }).focus();
    await page.keyboard.press("Escape");
    await walkthrough.waitFor({ state: "detached" });
    check((await focusedText(page)) === "Try the walkthrough", `after Escape the focus is on ${await focusedText(page)}`);

    await page.keyboard.press("Enter");
    await walkthrough.waitFor();
    await axe(page, "walkthrough");
    await walkthrough.getByRole("button", { name: "Next →" }).focus();
    await page.keyboard.press("Enter");
    await walkthrough.locator(".eyebrow", { hasText: "2 OF 3" }).waitFor();
    await walkthrough.getByRole("button", { name: "← Back" }).focus();
    await page.keyboard.press("Enter");
    await walkthrough.locator(".eyebrow", { hasText: "1 OF 3" }).waitFor();
    const insideWalkthrough = await page.evaluate(() => document.querySelector("[role=dialog]")?.contains(document.activeElement) === true);
    check(insideWalkthrough, `after Back went disabled the focus is on ${await focusedText(page)}`);
    await page.keyboard.press("Escape");
    await walkthrough.waitFor({ state: "detached" });
    check((await focusedText(page)) === "Try the walkthrough", `after the second Escape the focus is on ${await focusedText(page)}`);

    // 3. The setup panel, opened from Help: Escape from its button closes it and the focus is back
    // on "Manage permissions".
    await page.locator(".help-page summary", { hasText: "Microphone, call audio, and permissions" }).click();
    const manage = page.getByRole("button", { name: "Manage permissions" });
    await manage.focus();
    await page.keyboard.press("Enter");
    const setup = page.locator("[role=dialog][aria-label='Set up Quillharbor']");
    await setup.waitFor();
    const continueButton = setup.getByRole("button", { name: "Continue to Quillharbor →" });
    await page.waitForFunction(() => [...document.querySelectorAll(".setup-continue")].some((b) => !b.disabled));
    await continueButton.focus();
    await page.keyboard.press("Escape");
    await setup.waitFor({ state: "detached" });
    check((await focusedText(page)) === "Manage permissions", `after closing setup the focus is on ${await focusedText(page)}`);

    // 4. The template list with no templates, open: axe-clean; it follows its button when the
    // window shrinks.
    await openSettingsTab(page, "Recording & notes");
    const trigger = page.getByRole("button", { name: /^AI Note Template/ });
    await trigger.click();
    const menu = page.locator(".qh-select-menu");
    await menu.waitFor();
    const listText = (await menu.textContent()).trim();
    check(listText === "No options available", `the template list without templates shows "${listText}"`);
    await axe(page, "settings with the template list open");
    const beside = () =>
      page.evaluate(() => {
        const t = document.querySelector(".qh-select[aria-expanded=true]").getBoundingClientRect();
        const m = document.querySelector(".qh-select-menu").getBoundingClientRect();
        const vertical = (m.top >= t.bottom && m.top - t.bottom <= 12) || (m.bottom <= t.top && t.top - m.bottom <= 12);
        const horizontal = Math.min(m.right, t.right) - Math.max(m.left, t.left) > 0;
        return { vertical, horizontal, t: [t.left, t.top, t.bottom], m: [m.left, m.top, m.bottom] };
      });
    const wide = await beside();
    check(wide.vertical && wide.horizontal, `the open list is not at its button: ${JSON.stringify(wide)}`);
    await page.setViewportSize({ width: 720, height: 560 });
    await page.waitForFunction(() => {
      const t = document.querySelector(".qh-select[aria-expanded=true]")?.getBoundingClientRect();
      const m = document.querySelector(".qh-select-menu")?.getBoundingClientRect();
      return t && m && Math.min(m.right, t.right) - Math.max(m.left, t.left) > 0;
    }, null, { timeout: 5000 }).catch(() => undefined);
    const narrow = await beside();
    check(narrow.vertical && narrow.horizontal, `after the window shrank the open list left its button: ${JSON.stringify(narrow)}`);
    await page.keyboard.press("Escape");
    await page.setViewportSize({ width: 1280, height: 800 });

    // 5. The model menu, open: axe-clean.
    await openSettingsTab(page, "Advanced");
    await page.click(".model-picker > button");
    await page.waitForSelector(".model-menu .model-row");
    await axe(page, "the model menu");
    await page.click(".model-picker > button");

    // 6. A note opened from the list has the focus.
    check((await invokeIn(page, "change_notes_key_file_enabled_setting", { enabled: true })).ok, "key file setting not stored");
    const added = await invokeIn(page, "add_local_scribe", { title: "Knee pain, right", content: "Ice and rest.", templateName: null, expectedUserId: TEST_USER.uid });
    check(added.ok, `local note not added: ${JSON.stringify(added)}`);
    await page.click("nav[aria-label='Main navigation'] >> text=My notes");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const row = page.locator(".note-list li", { hasText: "Knee pain, right" }).locator("button").first();
    await row.focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector(".note-view .note-heading");
    check((await focusedText(page)) === "Knee pain, right", `after opening a note the focus is on ${await focusedText(page)}`);

    check(problems.length === 0, `axe:\n${problems.join("\n")}`);
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  },
  { memoryCloud: true, beforeStart: (dataDir) => withModel(dataDir) },
);
