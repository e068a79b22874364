// Home's recording card against the real program: a failed model preparation shows "Retry
// preparation" and a retry clears it; the template picker changes the template of the next note;
// a recording of the simulated microphone moves the level meter and shows the live transcript;
// locking the offline password in Settings shows "Unlock your local notes" in My notes at once.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, currentContext, invokeIn, openSettingsTab, patience, signIn, tapBridge, TEST_USER, watchErrors, withProgram } from "./harness.mjs";

await withProgram(
  async ({ context, address, store, sourceDir }) => {
    const work = mkdtempSync(join(tmpdir(), "qh-home-"));
    try {
      const errors = [];
      const page = await context.newPage();
      watchErrors(page, errors);
      page.setDefaultTimeout(patience(30000));
      const bridge = await tapBridge(page);
      await page.goto(address);
      await signIn(page);

      // 1. No speech model and none in the model store: the preparation that starts by itself
      // fails, and the frame offers the retry.
      const retryRow = page.locator(".readiness-error");
      await retryRow.waitFor();
      check(/Transcription preparation was interrupted/.test(await retryRow.textContent()), `readiness row ${await retryRow.textContent()}`);
      await page.click("nav[aria-label='Main navigation'] >> text=Home");
      await page.waitForSelector(".recording-dock >> text=Recording preparation needed");

      // A small model arrives; the retry prepares it and the row goes.
      const model = join(work, "ggml-small.bin");
      execFileSync("/usr/bin/python3", [join(sourceDir, "tests/recognition/tools/make_whisper_model.py"), model]);
      await store(`put ggml-small.bin ${model}`);
      const downloaded = await invokeIn(page, "download_model", { modelId: "small" });
      check(downloaded.ok, `model download ${JSON.stringify(downloaded)}`);
      await retryRow.locator("button", { hasText: "Retry preparation" }).click();
      await retryRow.waitFor({ state: "detached" });
      await page.waitForSelector(".recording-dock >> text=Ready when you are");
      check((await invokeIn(page, "get_current_model")).value === "small", "the retry did not select the model");

      // 2. Templates: the picker on Home chooses the template of the next note.
      await page.evaluate(async () => {
        const db = window.__QH_MEMORY_CLOUD_DB__;
        await db.setDoc("defaultPrompts/soap", { name: "SOAP Note (Standard)", content: "Write a SOAP note.", useCount: 3 });
        await db.setDoc("defaultPrompts/cardio", { name: "Cardiology consult", content: "Write a cardiology consult.", useCount: 1 });
      });
      const picker = page.locator(".home-template-picker button.qh-select");
      await page.waitForFunction(() => !document.querySelector(".home-template-picker button.qh-select")?.disabled);
      await picker.click();
      await page.fill(".qh-select-menu input", "cardio");
      await page.click(".qh-select-menu [role=option] >> text=Cardiology consult");
      await page.waitForSelector(".home-template-picker button.qh-select >> text=Cardiology consult");
      const chosen = await invokeIn(page, "get_settings");
      check(chosen.value?.ai_scribe_default_template === "Cardiology consult", `template setting ${JSON.stringify(chosen.value?.ai_scribe_default_template)}`);

      // 3. A recording of the simulated microphone: the meter moves, the live transcript shows.
      await page.click(".recording-card .record-button");
      await page.waitForSelector(".recording-card[data-status=Recording]");
      await page.waitForFunction(() =>
        [...document.querySelectorAll(".recording-card .level-bar")].some((bar) => Number(bar.dataset.height) > 3.5),
      );
      await page.waitForSelector(".recording-dock .live-dot.on");
      const operation = await currentContext(page);
      bridge.emit("companion-transcript", {
        operationId: operation.operationId,
        revision: 1000000,
        finalized: false,
        segments: [{ sequence: 1, text: "Chest tightness on exertion.", finalized: true }],
      });
      await page.waitForSelector(".recording-card .live-transcript >> text=Chest tightness on exertion.");

      // The transcript becomes a note made with the chosen template.
      bridge.emit("workspace-transcript", { context: operation, data: { id: "home-rec-1", transcript: "Chest tightness on exertion." } });
      const row = page.locator(".recent-notes .note-list li", { hasText: "Chest tightness" });
      await row.waitFor();
      await page.locator(".recent-notes .note-list li", { hasText: "Follow up in two weeks" }).waitFor();
      await row.locator("button").click();
      const body = await page.textContent(".note-body");
      check(/Follow up in two weeks \(Cardiology consult\)/.test(body), `note body ${body}`);
      await page.click(".note-view .note-toolbar >> text=My notes");

      // 4. The offline password locked from Settings: My notes offers the unlock at once.
      check((await invokeIn(page, "cancel_operation")).ok !== undefined, "cancel");
      // The program runs without a Secret Service here: local notes keep their key in the private file.
      check((await invokeIn(page, "change_notes_key_file_enabled_setting", { enabled: true })).ok, "key file setting not stored");
      const setUp = await invokeIn(page, "setup_offline_password", { password: "harbor-light1!", passwordConfirm: "harbor-light1!" });
      check(setUp.ok, `offline password ${JSON.stringify(setUp)}`);
      const added = await invokeIn(page, "add_local_scribe", { title: "Private note", content: "Kept here.", templateName: null, expectedUserId: TEST_USER.uid });
      check(added.ok, "local note not added");
      await openSettingsTab(page, "Privacy & storage");
      await page.click("[data-row='Local Encryption Password'] button:text-is('Lock')");
      await page.waitForSelector("text=Status: Locked");
      // No window focus from here on: the list must follow the lock by itself.
      await page.click("nav[aria-label='Main navigation'] >> text=My notes");
      await page.waitForSelector("button:text-is('Unlock your local notes')");
      check((await page.locator("text=A little less typing starts here.").count()) === 0, "the empty state shows under the unlock button");
      await page.click("button:text-is('Unlock your local notes')");
      const dialog = page.locator("[role=dialog][aria-label='Unlock local notes']");
      await dialog.locator("input[placeholder='Enter your password']").fill("harbor-light1!");
      await dialog.locator("button:text-is('Unlock')").click();
      await dialog.waitFor({ state: "detached" });
      await page.locator(".note-list li[data-source=local]", { hasText: "Private note" }).waitFor();
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  },
  { memoryCloud: true },
);
