// The model view against the real program and a local model store: a download shows its progress
// in the picker, and once it is complete the model becomes the active one without a click.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, invokeIn, openSettingsTab, patience, signIn, watchErrors, withProgram } from "./harness.mjs";

const MODEL = "Quillharbor Mini";

await withProgram(async ({ context, address, store, sourceDir }) => {
  const work = mkdtempSync(join(tmpdir(), "qh-model-"));
  try {
    const file = join(work, "ggml-small.bin");
    execFileSync("/usr/bin/python3", [join(sourceDir, "tests/recognition/tools/make_whisper_model.py"), file]);
    const size = statSync(file).size;
    await store(`put ggml-small.bin ${file}`);
    // The first answer stops half-way, so the page shows a download in progress.
    await store(`stall ${Math.floor(size / 2)}`);

    const errors = [];
    const page = await context.newPage();
    watchErrors(page, errors);
    page.setDefaultTimeout(patience(20000));
    await page.goto(address);
    await signIn(page);
    await openSettingsTab(page, "Advanced");
    const button = ".model-picker > button";
    await page.waitForSelector(`${button} >> text=No Model - Download Required`);
    await page.click(button);
    await page.waitForSelector("text=Welcome to Quillharbor!");
    await page.click(`.model-row >> text=${MODEL}`);
    await page.waitForSelector(`${button} >> text=/Downloading (4[0-9]|5[0-9])%/`);
    await page.waitForSelector(".download-progress");

    // The stalled transfer is given up; the view shown again resumes it from the core's state.
    check((await invokeIn(page, "cancel_download", { modelId: "small" })).ok, "cancel refused");
    await store("honest");
    await store("release");
    await page.click("nav[aria-label='Main navigation'] >> text=Home");
    await openSettingsTab(page, "Advanced");
    await page.click(button);
    await page.click(`.model-row >> text=${MODEL}`);
    await page.waitForSelector(`${button} >> text=${MODEL}`, { timeout: 30000 });
    const current = await invokeIn(page, "get_current_model");
    check(current.value === "small", `current model ${JSON.stringify(current)}`);
    await page.click(button);
    await page.waitForSelector(`.model-row.current >> text=Active`);
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
