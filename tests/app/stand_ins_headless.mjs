// A newcomer's first run, headless: scripts/start on a build with placeholder cloud hosts, a fresh
// home (no session bus, no sound server), and a browser that can reach nothing but the program's
// own page address. The page signs in with the account the script prints, downloads the stand-in
// model from the stand-in store and makes it active, records on Home with the simulated microphone
// in AI Scribe mode, and finds the note made from the stand-in's "SOAP Note (Standard)" template in
// My notes. Then the dictation shortcut, pressed twice, makes a second note in AI Scribe mode, after
// which a new recording starts on Home at once. After a reload of the page and after a restart of scripts/start, the page is at the same
// address, still signed in (remember me), the note is still there and the walkthrough stays seen.
// "Sign in with browser" without a display prints the stand-in's sign-in address for the user to
// open. Ctrl+C in the terminal (an interrupt to the script's whole process group) stops everything
// and leaves neither the stand-ins' certificate folder nor their temporary files behind.
//
//   node stand_ins_headless.mjs --start <scripts/start> --build <build dir> --ui <ui dir>
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import {
  check,
  invokeIn,
  launchChromium,
  lineQueue,
  patience,
  reportOutcome,
  openSettingsTab,
  sanitizerOptions,
  signIn,
  stopChild,
  watchErrors,
} from "../ui/pages/harness.mjs";

const args = process.argv.slice(2);
const opt = (name) => {
  const at = args.indexOf(`--${name}`);
  if (at < 0 || at + 1 >= args.length) throw new Error(`missing --${name}`);
  return resolve(args[at + 1]);
};

const home = mkdtempSync(join(tmpdir(), "qh-newcomer-"));
const temporary = join(home, "tmp");
let start;
let browser;
await reportOutcome(async () => {
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  // A temporary folder of its own: a starting program clears the recording files it finds there.
  mkdirSync(temporary);
  // The headless program's shortcut service takes presses from this pipe, one shortcut a line.
  const shortcutPipe = join(runtime, "shortcut-presses");
  execFileSync("mkfifo", ["-m", "600", shortcutPipe]);
  const pressShortcut = () => writeFileSync(shortcutPipe, "ctrl+space\n");
  const env = {
    ...sanitizerOptions(),
    PATH: process.env.PATH,
    HOME: home,
    TMPDIR: temporary,
    XDG_RUNTIME_DIR: runtime,
    QUILLHARBOR_SIM_SHORTCUT_PRESSES: shortcutPipe,
    QH_BUILD_DIR: opt("build"),
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
  };
  // Ctrl+C in the terminal running scripts/start: every process of its group gets the interrupt.
  // Once the script has ended, none of them is left, and neither are the stand-ins' certificate
  // folder and private key nor the script's own folder in the temporary folder.
  const interrupt = async () => {
    const ended = new Promise((r) => start.once("exit", r));
    process.kill(-start.pid, "SIGINT");
    let timer;
    await Promise.race([ended, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("scripts/start did not end on Ctrl+C")), patience(60000));
    })]).finally(() => clearTimeout(timer));
    // The processes still running in the group (an ended one waiting for its parent's reaping is
    // no longer running).
    const left = () =>
      readdirSync("/proc").filter((pid) => {
        if (!/^[0-9]+$/.test(pid)) return false;
        try {
          const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
          return fields[0] !== "Z" && Number(fields[2]) === start.pid;
        } catch {
          return false;
        }
      });
    check(left().length === 0, `processes of scripts/start outlived its Ctrl+C: ${left().join(" ")}`);
    const files = readdirSync(temporary, { recursive: true });
    check(!files.some((f) => /qh-test-ca-|quillharbor-stand-ins\.|\.pem$|key/.test(f)), `left behind in the temporary folder: ${files.join(" ")}`);
  };
  // The phrase is about three seconds long and followed by a second of silence: let it speak twice
  // (by the current recording's own clock).
  const spokenTwice = () =>
    page.waitForSelector("[aria-label='Recording duration'] >> text=/^(00:(0[89]|[1-5][0-9])|(0[1-9]|[1-9][0-9]):[0-9]{2})$/", {
      timeout: patience(60000),
    });
  const startStandIns = async () => {
    // A process group of its own, as a terminal gives the command it runs.
    start = spawn(opt("start"), ["--headless"], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
    const out = lineQueue(start.stdout, "start script", process.env.QH_PAGE_TEST_VERBOSE);
    const err = lineQueue(start.stderr, "program", process.env.QH_PAGE_TEST_VERBOSE);
    const origin = await out.next((l) => l.match(/stand-ins +identity provider.* at (https:\/\/\S+)/)?.[1], "stand-ins' address");
    const email = await out.next((l) => l.match(/e-mail: (\S+)/)?.[1], "printed e-mail");
    const password = await out.next((l) => l.match(/password: (\S+)/)?.[1], "printed password");
    await out.next((l) => /cloud database +a stand-in kept/.test(l), "stand-in cloud database note");
    await out.next((l) => /microphone +simulated/.test(l), "simulated microphone note");
    await out.next((l) => /credential store +a private keyring/.test(l), "private keyring note");
    const address = await err.next((l) => l.match(/pages served at (\S+)/)?.[1], "page address", patience(60000));
    return { email, password, address, origin, err };
  };
  const { email, password, address, origin, err } = await startStandIns();

  browser = await launchChromium(opt("ui"));
  const context = await browser.newContext();
  // Nothing but the program's page address: the identity provider's requests of the page must
  // reach the stand-in through the program.
  const pageOrigin = new URL(address).origin;
  const leaks = [];
  await context.route(
    (url) => url.origin !== pageOrigin,
    (route) => {
      leaks.push(route.request().url());
      return route.abort("blockedbyclient");
    },
  );
  const page = await context.newPage();
  page.setDefaultTimeout(patience(30000));
  let readyAnswers = 0;
  page.on("websocket", (ws) =>
    ws.on("framereceived", (frame) => {
      if (typeof frame.payload === "string" && frame.payload.includes('"recordingReady":true')) readyAnswers++;
    }),
  );
  const errors = [];
  watchErrors(page, errors);
  await page.goto(address);
  // Browser sign-in with no display to start a browser on: the address to open is printed, and
  // the page waits for it until the user cancels.
  await page.click("button:text-is('Sign in with browser (MFA or SSO)')");
  const signInUrl = new URL(await err.next((l) => l.match(/^quillharbor: open this address in a browser: (\S+)$/)?.[1],
    "printed sign-in address", patience(30000)));
  check(signInUrl.origin === new URL(origin).origin, `sign-in address ${signInUrl} is not the stand-in's ${origin}`);
  check(signInUrl.pathname === "/auth/desktop-signin" && ["port", "state", "code_challenge"].every((p) => signInUrl.searchParams.get(p)),
    `sign-in address ${signInUrl} is not a desktop sign-in with its loopback port, state and challenge`);
  await page.click("text=Finish signing in in your browser. >> button:text-is('Cancel')");
  await page.waitForSelector("button:text-is('Sign in with browser (MFA or SSO)')");
  await signIn(page, { email, password });
  // A first sign-in opens the first-run road by itself (the setup panel or the walkthrough); the
  // newcomer closes it.
  await page.waitForSelector(".dialog-backdrop");
  await page.locator("button:text-is('Skip guide')").or(page.locator("button:has-text('Continue to Quillharbor')")).first().click();
  await page.waitForSelector(".dialog-backdrop", { state: "detached" });

  // The stand-in model: offered with the notice, downloaded, and then the active model.
  await openSettingsTab(page, "Advanced");
  const picker = ".model-picker > button";
  await page.waitForSelector("[role=note] >> text=/format-true stand-in that writes placeholder words/");
  await page.click(picker);
  await page.click(".model-row >> text=Quillharbor Mini");
  await page.waitForSelector(`${picker} >> text=Quillharbor Mini`, { timeout: patience(60000) });
  const current = await invokeIn(page, "get_current_model");
  check(current.value === "small", `current model ${JSON.stringify(current)}`);

  // A Home recording on the simulated microphone becomes a note.
  await page.click("nav[aria-label='Main navigation'] >> text=Home");
  // The core loads the model before it calls recording ready; the page learns it from its polls
  // (the second ready answer comes after the page has taken in the first).
  for (let i = 0; readyAnswers < 2; i++) {
    check(i < patience(600), "recording never became ready");
    await page.waitForTimeout(200);
  }
  await page.click("button.record-button >> text=Start recording");
  await page.waitForSelector("button.record-button >> text=Finish recording").catch(async (error) => {
    throw new Error(`${error.message}\npage: ${await page.textContent("body")}`);
  });
  await spokenTwice();
  await page.click("button.record-button >> text=Finish recording");
  // AI Scribe, the default mode, makes the note from the stand-in's template with its canned
  // generation (the transcript under "Subjective", the template's name in the plan).
  const generated = /Follow up in two weeks \(SOAP Note \(Standard\)\)/;
  const findNote = async () => {
    await page.click("nav[aria-label='Main navigation'] >> text=My notes");
    const note = page.locator(".note-list li", { hasText: /\bw[0-9]+ w[0-9]+ w[0-9]+/ }).first();
    await note.waitFor({ timeout: patience(240000) }).catch(async (error) => {
      throw new Error(`${error.message}\nMy notes: ${await page.textContent(".workspace")}`);
    });
    await note.locator(".note-source[title='Synced']").waitFor();
    await note.locator("button.note-row").click();
    await page.locator(".note-view", { hasText: generated }).waitFor();
  };
  await findNote();
  check(!/No speech was detected/.test(await page.textContent("body")), "the recording found no speech");
  check(!/template is unavailable/.test(await page.textContent("body")), "the stand-in template was not found");

  // The dictation shortcut in AI Scribe mode: pressed, the recording runs on Home; pressed again,
  // it becomes a second note. Then the recording is over: Home's button starts a new one at once.
  const notes = page.locator(".note-list li", { hasText: /\bw[0-9]+ w[0-9]+ w[0-9]+/ });
  await page.click("nav[aria-label='Main navigation'] >> text=Home");
  const recordButton = page.locator("button.record-button");
  await page.waitForSelector("button.record-button:not([disabled]):text-matches('(Start|New) recording')");
  pressShortcut();
  await page.waitForSelector("button.record-button >> text=Finish recording");
  await spokenTwice();
  pressShortcut();
  await page.waitForSelector("button.record-button:not([disabled]):text-matches('(Start|New) recording')", {
    timeout: patience(240000),
  }).catch(async (error) => {
    throw new Error(`${error.message}\nHome: ${await page.textContent(".workspace")}`);
  });
  await recordButton.click();
  await page.waitForSelector("button.record-button >> text=Finish recording");
  await spokenTwice();
  await page.click("button.record-button >> text=Finish recording");
  await page.click("nav[aria-label='Main navigation'] >> text=My notes");
  await notes.nth(2).waitFor({ timeout: patience(240000) }).catch(async (error) => {
    throw new Error(`${error.message}\nMy notes: ${await page.textContent(".workspace")}`);
  });
  check((await notes.count()) === 3, `${await notes.count()} notes after three recordings`);
  // A note shows up with its transcript first; a reload or the end of the program cuts short a
  // generation still under way, so the test waits for the three notes made from the template.
  await page.locator(".note-list li", { hasText: /Subjective w[0-9]+ w[0-9]+/ }).nth(2).waitFor({ timeout: patience(240000) });
  check(!/template is unavailable|No speech was detected/.test(await page.textContent("body")), "a recording made no note");

  // A reload, then a restart of everything: the same page origin, still signed in, the note kept,
  // the walkthrough still seen.
  const walkthroughSeen = () => page.evaluate(() => localStorage.getItem("quillharbor-walkthrough-v1:stand-in-clinician"));
  check((await walkthroughSeen()) !== null, "the walkthrough was not marked seen");
  // `to` opened in the same tab, as a user opens the printed address: it differs from the page's
  // only by its fragment (the secret), and the page loads again to connect with it.
  const comeBack = async (to) => {
    const loaded = page.waitForEvent("load");
    await page.goto(to);
    await loaded;
    await page.waitForSelector(".workspace").catch(async (error) => {
      throw new Error(`${error.message}\npage: ${await page.textContent("body")}`);
    });
    await findNote();
    check((await walkthroughSeen()) !== null, "the walkthrough-seen mark is gone");
    check((await page.locator(".dialog-backdrop").count()) === 0, "the first-run road opened again");
    check((await page.locator("[role=alert]", { hasText: "connection to the application was closed" }).count()) === 0,
      "the page is not connected to the program");
  };
  // A reload.
  await page.reload();
  await page.waitForSelector(".workspace");
  await findNote();
  check((await walkthroughSeen()) !== null, "the walkthrough-seen mark is gone");
  await interrupt();
  const again = await startStandIns();
  check(new URL(again.address).origin === pageOrigin, `the page moved from ${pageOrigin} to ${again.address}`);
  check(again.password === password, "the account changed");
  await comeBack(again.address);
  check(!/InvalidSignature/.test(await page.textContent("body")), "the remembered sign-in was refused");

  check(leaks.length === 0, `requests outside the program: ${leaks.join(" ")}`);
  check(errors.length === 0, `page errors: ${errors.join(" | ")}`);
}, async () => {
  await browser?.close().catch(() => {});
  if (start?.exitCode === null && start?.signalCode === null) {
    try {
      process.kill(-start.pid, "SIGTERM");
    } catch {}
  }
  if (start) await stopChild(start);
  rmSync(home, { recursive: true, force: true });
});
