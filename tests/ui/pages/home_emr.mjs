// Home against the real program: a main-window recording's transcript becomes a note in My notes;
// Smart Pull reads the chart of an EMR window on the simulated desktop and attaches it; Smart Push
// names the note and the target, and the core fills the EMR fields; a snapshot of another chart
// drops the pulled context. Smart Push of a long note opens over the window, holds the focus and
// closes on Escape.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, invokeIn, lookAt, patience, signIn, startRecording, tapBridge, TEST_USER, withModel, withProgram } from "./harness.mjs";

const scene = {
  processes: [{ pid: 4242, image: "C:/Apps/ChartDesk.exe" }],
  windows: [
    {
      pid: 4242,
      title: "Jane Doe - ChartDesk",
      foreground: true,
      elements: [
        { kind: "Text", name: "Jane Doe, 54 years. Allergies: penicillin. BP 150/90 at triage." },
        { kind: "Document", name: "Assessment", value: "" },
        { kind: "Edit", name: "Plan", value: "" },
      ],
    },
  ],
};

await withProgram(
  async ({ context, address, ui, shots }) => {
    const page = await context.newPage();
    page.setDefaultTimeout(patience(45000));
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const bridge = await tapBridge(page);
    await page.goto(address);
    await signIn(page);
    await page.evaluate(() =>
      window.__QH_MEMORY_CLOUD_DB__.setDoc("defaultPrompts/soap", { name: "SOAP Note (Standard)", content: "Write a SOAP note." }),
    );

    // Smart Pull: the chart's text is attached to the next cloud note.
    await page.click("text=Smart Pull");
    const bar = page.locator(".chart-context");
    await bar.waitFor();
    const label = await bar.textContent();
    check(/Chart context: ChartDesk · Jane Doe/.test(label), `chart context bar ${label}`);

    // A recording of the main window becomes a note, listed on Home and in My notes.
    const operation = await startRecording(page);
    bridge.emit("workspace-transcript", { context: operation, data: { id: "home-1", transcript: "Cough for three days.\nNo fever." } });
    await page.locator(".recent-notes .note-list li", { hasText: "Follow up in two weeks" }).waitFor();
    await page.waitForFunction(() => !document.querySelector(".record-button")?.textContent?.includes("Preparing"));

    // Smart Push from Home: the dialog names the note and the target; the core fills the fields.
    await page.click(".recording-card .tools >> text=Smart Push");
    const dialog = page.locator("[role=dialog][aria-label='Smart Push to EMR']");
    await dialog.locator(".push-target").waitFor();
    const header = await dialog.locator("header").textContent();
    check(/Note: .+·/.test(header) && /Target: ChartDesk · Jane Doe/.test(header), `dialog header ${header}`);
    await dialog.locator("footer button", { hasText: /Push 2 fields/ }).click();
    const summary = await dialog.locator(".push-summary").textContent();
    check(summary === "2 fields filled in ChartDesk.", `push summary ${summary}`);
    const after = await invokeIn(page, "capture_emr_snapshot");
    const values = Object.fromEntries((after.value?.fields ?? []).map((f) => [f.label, f.currentValue]));
    check(values.Assessment === "Filled Assessment" && values.Plan === "Filled Plan", `EMR fields ${JSON.stringify(after)}`);
    await dialog.locator("text=Done").click();
    check(await bar.isVisible(), "the same chart dropped the context");

    // The overlay asks for a push while another chart is open: the pulled context is dropped.
    bridge.emit("emr-overlay-push-requested", {
      ...after.value,
      snapshotId: "other-chart",
      windowTitle: "John Roe - ChartDesk",
    });
    await bar.waitFor({ state: "detached" });
    await dialog.locator("button[aria-label='Close Smart Push']").click();
    await dialog.waitFor({ state: "detached" });

    // A long note (60 paragraphs) pushed from its view: the dialog opens within the window, over
    // the note, and holds the focus; Escape closes it and the focus goes back to the button.
    const paragraphs = Array.from({ length: 60 }, (_, i) => `Paragraph ${i + 1} of the visit, long enough to fill a line of the note view.`);
    const content = `## Assessment\n\n${paragraphs.join("\n\n")}\n\n## Plan\n\nRest and fluids.`;
    // The program runs without a Secret Service here: local notes keep their key in the private file.
    check((await invokeIn(page, "change_notes_key_file_enabled_setting", { enabled: true })).ok, "key file setting not stored");
    const added = await invokeIn(page, "add_local_scribe", { title: "Long visit", content, templateName: null, expectedUserId: TEST_USER.uid });
    check(added.ok, `long note not added: ${JSON.stringify(added)}`);
    await page.click("nav[aria-label='Main navigation'] >> text=My notes");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.locator(".note-list li[data-source=local]", { hasText: "Long visit" }).locator("button").click();
    await page.waitForSelector(".note-body >> text=Paragraph 60 of the visit");
    const pushButton = page.locator(".note-view .note-actions button", { hasText: "Smart Push" });
    await pushButton.click();
    await dialog.waitFor();
    const placed = await dialog.evaluate((d) => {
      const r = d.getBoundingClientRect();
      return {
        box: [r.left, r.top, r.right, r.bottom].map(Math.round),
        window: [innerWidth, innerHeight],
        focused: d.contains(document.activeElement),
        covered: document.elementFromPoint(innerWidth / 2, 4)?.closest(".dialog-backdrop") !== null,
      };
    });
    const [left, top, right, bottom] = placed.box;
    check(left >= 0 && top >= 0 && right <= placed.window[0] && bottom <= placed.window[1],
      `Smart Push lies outside the ${placed.window.join("x")} window: ${placed.box.join(",")}`);
    check(placed.focused, "Smart Push does not hold the focus");
    check(placed.covered, "Smart Push does not cover the page behind it");
    await page.keyboard.press("Tab");
    check(await dialog.evaluate((d) => d.contains(document.activeElement)), "Tab left Smart Push");
    await dialog.locator(".push-target").waitFor();
    const looks = await lookAt(page, { ui, shots }, "smart-push", "[role=dialog][aria-label='Smart Push to EMR']");
    check(looks.length === 0, `Smart Push: ${looks.join(" | ")}`);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    check(await pushButton.evaluate((b) => b === document.activeElement), "the focus did not go back to Smart Push");
    check(errors.length === 0, `page errors: ${errors.join(" | ")}`);
  },
  {
    memoryCloud: true,
    beforeStart(dataDir, home) {
      withModel(dataDir);
      const file = join(home, "desktop-scene.json");
      writeFileSync(file, JSON.stringify(scene));
      return { QUILLHARBOR_SIM_DESKTOP: file };
    },
  },
);
