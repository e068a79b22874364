// A visit's note whose generation was cut short, against the real program with the stand-in cloud
// database: a recording on Home in AI Scribe mode is finished, and while the web application's
// answer is still awaited ("Preparing your note…"):
// 1. the page is reloaded: the new page takes the generation up again into the same cloud note,
//    Home ends the visit, and My notes lists one generated note;
// 2. the program is restarted: the note keeps its transcript and says it was not generated, in
//    the list and in its view (looked at in both window sizes); "Generate note" first fails (the
//    service is down) with the transcript kept, then makes the note into that same cloud note.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { check, lookAt, patience, setWebApiReply, signIn, tapBridge, watchErrors, withProgram } from "./harness.mjs";

const argument = (name) => resolve(process.argv[process.argv.indexOf(`--${name}`) + 1]);
const program = argument("program");
const sourceDir = resolve(argument("ui"), "..");
const GENERATED = /Follow up in two weeks \(SOAP Note \(Standard\)\)/;

await withProgram(
  async (run) => {
    const { context, address, double, restart } = run;
    const errors = [];
    const page = await context.newPage();
    page.setDefaultTimeout(patience(45000));
    watchErrors(page, errors);
    // While `holding`, the page's request for the note never reaches the web application: the
    // page waits for it as for a slow answer.
    let holding = false;
    const bridge = await tapBridge(page, {
      hold: (m) => holding && m.type === "invoke" && m.cmd === "native_http_request" && /\/api\/chat\/generate\b/.test(m.args?.url ?? ""),
    });
    await page.goto(address);
    await signIn(page);

    // A visit recorded on Home whose note is being prepared when the page goes.
    const recordVisit = async () => {
      const held = bridge.held;
      holding = true;
      await page.click("nav[aria-label='Main navigation'] >> text=Home");
      await page.waitForSelector(".recording-dock >> text=Ready when you are");
      await page.click("button.record-button >> text=/Start recording|New recording/");
      await page.waitForSelector("button.record-button >> text=Finish recording");
      // The simulated microphone speaks; the stand-in model writes its placeholder words.
      await page.waitForSelector(".recording-card .live-transcript >> text=/w\\d+/").catch(() => undefined);
      await page.click("button.record-button >> text=Finish recording");
      for (let i = 0; i < patience(600) && bridge.held === held; i++) await page.waitForTimeout(100);
      check(bridge.held === held + 1, "the note was never requested");
      await page.waitForSelector(".recording-dock >> text=Preparing your note…");
      holding = false;
    };
    const cloudRows = () => page.locator(".my-notes .note-list li[data-source=cloud]");
    const openMyNotes = async () => {
      await page.click("nav[aria-label='Main navigation'] >> text=My notes");
      await cloudRows().first().waitFor();
    };

    // 1. A reload: the generation is taken up again; Home is not left preparing.
    await recordVisit();
    await page.reload();
    await page.waitForSelector(".workspace");
    await page.waitForSelector("button.record-button >> text=New recording");
    check(!(await page.locator("button.record-button").isDisabled()), "Home is still preparing the note after the reload");
    await openMyNotes();
    // A generated note's row begins with the template's first heading; the preview is cut at 110
    // characters, so the plan line at the end of a long visit's note may not be in it.
    await page.locator(".my-notes .note-list li[data-source=cloud]", { has: page.locator(".note-preview", { hasText: /^Subjective\b/ }) }).waitFor();
    check((await cloudRows().count()) === 1, `cloud notes after the reload: ${await cloudRows().allTextContents()}`);
    check((await page.locator(".note-list .note-state").count()) === 0, "a generated note is marked as not generated");

    // 2. A restart of the program: the note keeps only its transcript.
    await recordVisit();
    const next = await restart();
    // (The program's new page address is another origin here: the page asks to sign in again.)
    await page.goto(next);
    await signIn(page);
    await openMyNotes();
    check((await cloudRows().count()) === 2, `cloud notes after the restart: ${await cloudRows().allTextContents()}`);
    const cut = page.locator(".my-notes .note-list li[data-source=cloud]", { has: page.locator(".note-state") });
    await cut.waitFor();
    check((await cut.locator(".note-state").textContent()) === "Note not generated", `state ${await cut.textContent()}`);
    check(/w\d+/.test(await cut.locator(".note-preview").textContent()), `the row does not show the transcript: ${await cut.textContent()}`);
    await cut.locator("button").click();
    await page.waitForSelector(".note-view .generate-note");
    const meta = await page.textContent(".note-view .note-meta");
    check(/Synced transcript/.test(meta) && /Note not generated/.test(meta), `note view says ${meta}`);
    const transcript = await page.textContent(".note-view .note-body");
    check(/w\d+/.test(transcript), `the view does not show the transcript: ${transcript}`);

    const problems = await lookAt(page, run, "note-not-generated");
    check(problems.length === 0, `problems:\n${problems.join("\n")}`);
    await page.setViewportSize({ width: 1280, height: 800 });

    // The service is down: the user is told, the transcript stays.
    await setWebApiReply(double, "/api/chat/generate", 503, "generation is down");
    await page.click(".generate-note button >> text=Generate note");
    const failure = await page.locator(".generate-note [role=alert]").textContent();
    check(/could not be generated \(HTTP 503: generation is down\)\. Your transcript is kept/.test(failure), `failure text ${failure}`);
    check((await page.textContent(".note-view .note-body")) === transcript, "the transcript changed after a failed generation");

    // Back: the note is made into this same note.
    await setWebApiReply(double, "/api/chat/generate", 0);
    await page.click(".generate-note button >> text=Generate note");
    await page.locator(".note-view .note-body", { hasText: "Follow up in two weeks" }).waitFor();
    check(GENERATED.test(await page.textContent(".note-view .note-body")), "the generated note names another template");
    await page.waitForSelector(".note-view .generate-note", { state: "detached" });
    check(!/not generated/i.test(await page.textContent(".note-view .note-meta")), "the view still says not generated");
    check((await page.locator(".note-view [role=tab]").allTextContents()).join() === "Note,Transcript", "no Note and Transcript tabs");
    await page.click(".note-view .note-toolbar >> text=My notes");
    await page.locator(".my-notes .note-list li[data-source=cloud]").nth(1).waitFor();
    check((await cloudRows().count()) === 2, `cloud notes after generating: ${await cloudRows().allTextContents()}`);
    check((await page.locator(".note-list .note-state").count()) === 0, "a note still says it was not generated");
    check(errors.length === 0, `page errors: ${errors.join(" | ")}`);
  },
  {
    standIns: true,
    env: { QUILLHARBOR_SIM_MICROPHONE: join(dirname(program), "resources", "sim_microphone.wav") },
    // A tiny model in the real file format that writes placeholder words whatever it hears.
    beforeStart: (dataDir) => {
      const models = join(dataDir, "com.quillharbor.desktop", "models");
      mkdirSync(models, { recursive: true });
      execFileSync("/usr/bin/python3", [
        join(sourceDir, "tests", "recognition", "tools", "make_whisper_model.py"),
        join(models, "ggml-small.bin"),
        "--script",
        "6",
      ]);
    },
  },
);
