// Every main screen as a new user meets it, at 1280x800 and 720x560: a first sign-in opens the
// walkthrough (or the setup panel) by itself; sign-in, Home, My notes, a note, each Settings tab,
// Help, the walkthrough and the notice of a closed connection to the program have no serious or
// critical axe-core violation, no control outside the window or over another, and a screenshot of
// each is written beside the test's output.
import { check, invokeIn, lookAt, patience, TEST_USER, watchErrors, withProgram } from "./harness.mjs";

const NOTE = "## Assessment\n\nViral upper respiratory infection.\n\n## Plan\n\n- Rest and fluids\n- Follow up in two weeks";

await withProgram(
  async (run) => {
    const { context, address } = run;
    const errors = [];
    const problems = [];
    const page = await context.newPage();
    watchErrors(page, errors);
    page.setDefaultTimeout(patience(20000));
    await page.goto(address);

    await page.waitForSelector("form#sign-in");
    problems.push(...(await lookAt(page, run, "sign-in")));
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.fill("input[name=email]", TEST_USER.email);
    await page.fill("input[name=password]", TEST_USER.password);
    await page.click("button[type=submit]");
    await page.waitForSelector(".workspace");

    // First run: the walkthrough (permissions are not needed here) or the setup panel opens by
    // itself once the readiness check is done.
    const first = page.locator("[role=dialog][aria-label='Quillharbor walkthrough'], [role=dialog][aria-label='Set up Quillharbor']");
    await first.waitFor();
    const which = await first.getAttribute("aria-label");
    if (which === "Set up Quillharbor") {
      problems.push(...(await lookAt(page, run, "setup")));
      await page.keyboard.press("Escape");
    }
    const walkthrough = page.locator("[role=dialog][aria-label='Quillharbor walkthrough']");
    await walkthrough.waitFor();
    problems.push(...(await lookAt(page, run, "walkthrough")));
    // The program's default window shows the whole walkthrough: no scrolling, its buttons inside.
    await page.setViewportSize({ width: 1120, height: 720 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const fit = await page.evaluate(() => {
      const dialog = document.querySelector("[role=dialog][aria-label='Quillharbor walkthrough']").getBoundingClientRect();
      const next = [...document.querySelectorAll("[role=dialog] button")].find((b) => /Next/.test(b.textContent)).getBoundingClientRect();
      return { bottom: dialog.bottom, top: dialog.top, next: next.bottom, scrollX: document.documentElement.scrollWidth - innerWidth };
    });
    if (fit.top < 0 || fit.bottom > 720 || fit.next > 720 || fit.scrollX > 0) problems.push(`walkthrough 1120x720 does not fit: ${JSON.stringify(fit)}`);
    // Its demonstration is the overlay's controls panel in practice mode, styled as in the overlay
    // window, beside the pill, and clear of the walkthrough's own navigation.
    const demo = await page.evaluate(() => {
      const dialog = document.querySelector("[role=dialog][aria-label='Quillharbor walkthrough']");
      const panel = dialog.querySelector("section[aria-label='Overlay controls'][data-practice=true]");
      if (!panel) return null;
      const box = (e) => e.getBoundingClientRect().toJSON();
      const primary = panel.querySelector(".actions .primary");
      return {
        panel: box(panel),
        pill: box(dialog.querySelector("button[aria-label='Practice overlay controls']")),
        nav: box(dialog.querySelector(".walkthrough-nav")),
        background: getComputedStyle(panel).backgroundColor,
        primary: primary ? getComputedStyle(primary).backgroundColor : null,
        primaryText: primary?.textContent,
      };
    });
    if (!demo) {
      problems.push("the walkthrough does not show the overlay's controls panel in practice mode");
    } else {
      const inside = (b) => b.top >= 0 && b.left >= 0 && b.bottom <= 720 && b.right <= 1120;
      if (!inside(demo.panel) || !inside(demo.pill) || !inside(demo.nav)) problems.push(`walkthrough demonstration outside 1120x720: ${JSON.stringify(demo)}`);
      if (Math.round(demo.panel.height) !== 320 || Math.round(demo.panel.width) !== 320) problems.push(`practice panel is not 320x320: ${JSON.stringify(demo.panel)}`);
      if (demo.panel.bottom > demo.nav.top) problems.push(`practice panel overlaps the walkthrough's navigation: ${JSON.stringify(demo)}`);
      if (demo.background !== "rgb(41, 41, 41)" || demo.primary !== "rgb(185, 35, 55)" || demo.primaryText !== "Record") {
        problems.push(`practice panel is not styled as the overlay's: ${JSON.stringify(demo)}`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await walkthrough.locator("button", { hasText: "Skip guide" }).click();
    await walkthrough.waitFor({ state: "detached" });
    check(
      (await page.evaluate((uid) => localStorage.getItem(`quillharbor-walkthrough-v1:${uid}`), TEST_USER.uid)) === "done",
      "skipping the walkthrough was not remembered",
    );
    // Closed dialogs stay closed: the page is usable.
    check((await page.locator("[role=dialog]").count()) === 0, "a dialog opened again after the walkthrough");

    // Notes of this device fill the lists.
    // The program runs without a Secret Service here: local notes keep their key in the private file.
    check((await invokeIn(page, "change_notes_key_file_enabled_setting", { enabled: true })).ok, "key file setting not stored");
    for (const [title, content] of [
      ["Follow-up: cough", NOTE],
      ["Knee pain, right", "Pain after running. **Ice** and rest."],
      ["Annual physical", "All well. Bloods in one year."],
    ]) {
      const added = await invokeIn(page, "add_local_scribe", { title, content, templateName: null, expectedUserId: TEST_USER.uid });
      check(added.ok, `local note not added: ${JSON.stringify(added)}`);
    }
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.locator(".recent-notes .note-list li", { hasText: "Follow-up: cough" }).waitFor();
    problems.push(...(await lookAt(page, run, "home")));

    await page.click("nav[aria-label='Main navigation'] >> text=My notes");
    await page.locator(".my-notes .note-list li", { hasText: "Annual physical" }).waitFor();
    problems.push(...(await lookAt(page, run, "my-notes")));

    await page.locator(".note-list li", { hasText: "Follow-up: cough" }).locator("button").click();
    await page.waitForSelector(".note-view .note-body h2");
    problems.push(...(await lookAt(page, run, "note")));

    for (const [tab, screen] of [
      ["Recording & notes", "settings-recording"],
      ["Privacy & storage", "settings-privacy"],
      ["Appearance", "settings-appearance"],
      ["Account", "settings-account"],
      ["Advanced", "settings-advanced"],
    ]) {
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.click("nav[aria-label=Preferences] >> text=Settings");
      await page.click(`[role=tab] >> text=${tab}`);
      await page.waitForSelector(`[role=tab][aria-selected=true] >> text=${tab}`);
      problems.push(...(await lookAt(page, run, screen)));
    }

    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click("nav[aria-label=Preferences] >> text=Help & shortcuts");
    await page.waitForSelector(".help-page");
    problems.push(...(await lookAt(page, run, "help")));

    // The program goes away: the page says so in a bar that covers none of its controls.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click("nav[aria-label='Main navigation'] >> text=Home");
    await run.restart();
    await page.waitForSelector(".connection-closed");
    problems.push(...(await lookAt(page, run, "connection-closed")));

    check(problems.length === 0, `problems:\n${problems.join("\n")}`);
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  },
  { firstRun: true },
);
