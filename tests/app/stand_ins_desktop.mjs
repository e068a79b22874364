// A newcomer's first run on a desktop: a private Xvfb with a session bus, the accessibility bus
// and an unlocked keyring, and scripts/start on a build with placeholder cloud hosts (no sound
// server, so the simulated microphone speaks). The program's window signs in with the printed
// account (typed through the X server, "remember me" ticked), a first AI Scribe recording on Home
// becomes a note from the stand-in's "SOAP Note (Standard)" template, and the dictation shortcut in
// AI Scribe mode makes a second note, after which Home starts a new recording at once. After
// Ctrl+C to scripts/start and a new start, the window is still signed in, the notes are there and
// the walkthrough stays seen. Last, in dictation mode, the shortcut pressed in another program's
// GTK entry pastes the stand-in's cloud dictation into it.
//
// The window's page is looked at through the program's page probe (QUILLHARBOR_PAGE_PROBE, see
// src/platform/linux/page_probe.hpp): counts of matching elements and clicks, never the page's text.
//
//   node stand_ins_desktop.mjs --start <scripts/start> --build <build dir> --entry-window <qh_entry_window>
//                              --model-tool <make_whisper_model.py>
import { execFileSync, spawn } from "node:child_process";
import { constants, mkdirSync, mkdtempSync, openSync, rmSync, writeSync } from "node:fs";
import { Socket } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { check, lineQueue, patience, reportOutcome, sanitizerOptions, stopChild } from "../ui/pages/harness.mjs";

const args = process.argv.slice(2);
const opt = (name) => {
  const at = args.indexOf(`--${name}`);
  if (at < 0 || at + 1 >= args.length) throw new Error(`missing --${name}`);
  return resolve(args[at + 1]);
};
const verbose = process.env.QH_PAGE_TEST_VERBOSE;

const home = mkdtempSync(join(tmpdir(), "qh-newcomer-desktop-"));
const children = [];
// Every child is ended by the test, and dies with it if the test itself is killed.
function child(command, argv, env, stdio = ["ignore", "pipe", "pipe"], detached = false) {
  const c = spawn("setpriv", ["--pdeathsig", "TERM", "--", command, ...argv], { env, stdio, detached });
  children.push(c);
  return c;
}
let answers;

await reportOutcome(async () => {
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  // A temporary folder of its own: a starting program clears the recording files it finds there.
  mkdirSync(join(home, "tmp"));
  const base = {
    ...sanitizerOptions(),
    PATH: process.env.PATH,
    HOME: home,
    TMPDIR: join(home, "tmp"),
    XDG_RUNTIME_DIR: runtime,
  };

  // The desktop: X server, session bus, accessibility bus, keyring.
  const x = child("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"], base,
    ["ignore", "ignore", "ignore", "pipe"]);
  const display = ":" + (await lineQueue(x.stdio[3], "X server").next((l) => l.trim() || null, "display number"));
  const bus = child("dbus-daemon", ["--session", "--nofork", "--print-address=1"], base);
  const busAddress = await lineQueue(bus.stdout, "session bus").next((l) => l.trim() || null, "bus address");
  const desktop = { ...base, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: busAddress };
  child("/usr/libexec/at-spi-bus-launcher", ["--launch-immediately"], desktop);
  const keyring = child("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"],
    { ...desktop, XDG_DATA_HOME: join(home, "keyring") }, ["pipe", "ignore", "ignore"]);
  keyring.stdin.end("desktop-test-keyring");
  const hasName = (name) =>
    execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
      "--method", "org.freedesktop.DBus.NameHasOwner", name], { env: desktop }).toString().includes("true");
  await until(() => hasName("org.freedesktop.secrets") && hasName("org.a11y.Bus"), "the keyring and the accessibility bus");

  // The stand-in model, as the model view would have downloaded it (the headless test downloads it).
  const data = join(home, ".local", "share", "com.quillharbor.desktop");
  mkdirSync(join(data, "models"), { recursive: true });
  execFileSync("/usr/bin/python3", [opt("model-tool"), join(data, "models", "ggml-small.bin"), "--script", "6"]);

  // The page probe's private pipes; the test holds both ends open, so they outlive a restart.
  const probeDir = join(home, "probe");
  mkdirSync(probeDir, { mode: 0o700 });
  execFileSync("mkfifo", ["-m", "600", join(probeDir, "requests"), join(probeDir, "answers")]);
  const requests = openSync(join(probeDir, "requests"), constants.O_RDWR);
  answers = new Socket({ fd: openSync(join(probeDir, "answers"), constants.O_RDWR | constants.O_NONBLOCK), readable: true });
  const probe = makeProbe(requests, lineQueue(answers, "page probe", verbose));

  // Another program's GTK entry, reporting its text.
  const entry = child(opt("entry-window"), ["Chart - Doe, Jane", "--report-text"], { ...desktop, NO_AT_BRIDGE: "0" });
  const entryLines = lineQueue(entry.stdout, "entry window", verbose);
  await entryLines.next((l) => l === "ready", "entry window");

  const xdotool = (...a) => execFileSync("xdotool", a, { env: desktop }).toString().trim();
  let start;
  const startProgram = async () => {
    // A process group of its own, as a terminal gives the command it runs.
    start = child(opt("start"), [], { ...desktop, QH_BUILD_DIR: opt("build"), QUILLHARBOR_LOG: "debug", QUILLHARBOR_PAGE_PROBE: probeDir },
      ["ignore", "pipe", "pipe"], true);
    const out = lineQueue(start.stdout, "start script", verbose);
    const log = lineQueue(start.stderr, "program", verbose);
    const email = await out.next((l) => l.match(/e-mail: (\S+)/)?.[1], "printed e-mail");
    const password = await out.next((l) => l.match(/password: (\S+)/)?.[1], "printed password");
    await out.next((l) => /microphone +simulated/.test(l), "simulated microphone note");
    return { email, password, log };
  };
  // Ctrl+C in the terminal running scripts/start: every process of its group gets the interrupt.
  const interrupt = async () => {
    const ended = new Promise((r) => start.once("exit", r));
    process.kill(-start.pid, "SIGINT");
    await withinPatience(ended, 60000, "scripts/start did not end on Ctrl+C");
  };
  const nav = (name) => probe.click("nav[aria-label='Main navigation'] button", name, `the ${name} navigation`);
  const readyToRecord = () =>
    probe.waitFor("button.record-button:not([disabled])", "(Start|New) recording", "Home ready to record", 240000);
  // The phrase is about three seconds long and followed by a second of silence: let it speak twice
  // (by the current recording's own clock).
  const spokenTwice = () =>
    probe.waitFor("[aria-label='Recording duration']", "^(00:(0[89]|[1-5][0-9])|(0[1-9]|[1-9][0-9]):[0-9]{2})$",
      "a recording of eight seconds", 60000);
  // Home's button starts a recording; once the phrase has been spoken twice, it finishes it.
  const recordOnHome = async () => {
    await probe.click("button.record-button", "(Start|New) recording", "Start recording");
    await probe.waitFor("button.record-button", "Finish recording", "the recording under way");
    await spokenTwice();
    await probe.click("button.record-button", "Finish recording", "Finish recording");
  };
  // A note in My notes made from the stand-in's template: its preview starts with the template's
  // first section, then the transcript's placeholder words. A note shows up with its transcript
  // first; its generation ends later (and is cut short by the end of the program).
  const fromTemplate = "Subjective w[0-9]+ w[0-9]+ w[0-9]+";
  const generated = "Follow up in two weeks \\(SOAP Note \\(Standard\\)\\)";
  const notesMade = async (count) => {
    await nav("My notes");
    await probe.waitFor(".note-list li", fromTemplate, `${count} notes made from the template`, 240000, count);
    check((await probe.count(".note-list li", fromTemplate)) === count, `${await probe.count(".note-list li", fromTemplate)} notes, not ${count}`);
  };
  const openNote = async () => {
    await probe.click(".note-list li button.note-row", fromTemplate, "a note of the recordings");
    await probe.waitFor(".note-view", generated, "the note made from the stand-in's SOAP template");
  };
  const nothingFailed = async () =>
    check((await probe.count("body", "template is unavailable|No speech was detected|InvalidSignature")) === 0,
      "a recording made no note, or the sign-in was refused");

  // ---- The first start: sign in -----------------------------------------------------------------
  const { email, password, log } = await startProgram();
  await probe.waitFor("form#sign-in", "", "the sign-in form", 90000);
  // Remember me, then the e-mail (the page's first stop of the Tab key) and the password, typed;
  // Enter in the password field sends the form.
  await probe.click("form#sign-in input[type=checkbox]", "", "the remember-me box");
  check((await probe.count("form#sign-in input[type=checkbox]:checked")) === 1, "remember me is not ticked");
  const mainWindow = xdotool("search", "--onlyvisible", "--name", "^Quillharbor$").split("\n")[0];
  xdotool("windowfocus", "--sync", mainWindow);
  xdotool("key", "--window", mainWindow, "Tab");
  xdotool("type", "--delay", "20", email);
  xdotool("key", "Tab");
  xdotool("type", "--delay", "20", password);
  xdotool("key", "Return");
  await log.next((l) => /A user signed in/.test(l) || null, "sign-in", patience(90000));

  // A first sign-in opens the first-run road by itself (the setup panel, the walkthrough); the
  // newcomer closes it.
  await probe.waitFor(".dialog-backdrop", "", "the first-run road", 60000);
  await probe.click(".dialog-backdrop button", "^(Skip guide|Continue to Quillharbor.*)$", "the way past the first-run road");
  await probe.waitForNone(".dialog-backdrop", "", "the first-run road closed");

  // ---- A Home recording in AI Scribe mode becomes a note from the stand-in's template ------------
  await nav("Home");
  await readyToRecord();
  await recordOnHome();
  await notesMade(1);
  await openNote();
  await nothingFailed();

  // ---- The dictation shortcut in AI Scribe mode: a second note, then a new recording at once -----
  await nav("Home");
  await readyToRecord();
  xdotool("key", "ctrl+space");
  await probe.waitFor("button.record-button", "Finish recording", "the shortcut's recording");
  await spokenTwice();
  xdotool("key", "ctrl+space");
  await readyToRecord();
  await recordOnHome();
  await notesMade(3);
  await nothingFailed();

  // ---- Ctrl+C, and a new start: still signed in, the notes kept, the walkthrough still seen -------
  await interrupt();
  const again = await startProgram();
  check(again.password === password, "the account changed");
  await probe.waitFor(".workspace", "", "the workspace of the remembered sign-in", 90000);
  check((await probe.count("form#sign-in")) === 0, "the sign-in form is shown");
  await notesMade(3);
  await openNote();
  check((await probe.count(".dialog-backdrop")) === 0, "the first-run road opened again");
  await nothingFailed();

  // ---- Dictation mode: the shortcut in another program's entry pastes the cloud dictation ---------
  await nav("Home");
  await probe.click(".mode-switch button", "^Dictation$", "the Dictation mode");
  await probe.waitFor(".mode-switch button[aria-pressed=true]", "^Dictation$", "dictation mode chosen");
  await readyToRecord();
  const entryWindow = xdotool("search", "--onlyvisible", "--name", "^Chart - Doe, Jane$").split("\n")[0];
  xdotool("windowfocus", "--sync", entryWindow);
  xdotool("key", "ctrl+space");
  await again.log.next((l) => /recording started for binding transcribe/.test(l) || null, "dictation", patience(180000));
  await spokenTwice();
  xdotool("key", "ctrl+space");
  const text = await entryLines.next((l) => l.match(/^text: (.*hello from the cloud.*)$/i)?.[1], "dictated text in the entry", patience(240000));
  console.log(`entry: ${text}`);
  await interrupt();
}, async () => {
  answers?.destroy();
  for (const c of children.reverse()) {
    if (c.spawnargs.includes(opt("start")) && c.exitCode === null && c.signalCode === null) {
      try {
        process.kill(-c.pid, "SIGTERM");
      } catch {}
    }
    await stopChild(c);
  }
  rmSync(home, { recursive: true, force: true });
});

// The page probe of the program's main window: one request at a time, each answered by its number.
function makeProbe(requests, lines) {
  let sequence = 0;
  let queue = Promise.resolve();
  const ask = (request) => {
    const id = ++sequence;
    const asked = queue.then(async () => {
      writeSync(requests, JSON.stringify({ window: "main", ...request, id }) + "\n");
      const answer = await lines.next((l) => {
        const a = JSON.parse(l);
        return a.id === id || (a.error && a.id === undefined) ? a : null;
      }, `the page probe's answer to ${JSON.stringify(request)}`, patience(30000));
      return answer;
    });
    queue = asked.catch(() => {});
    return asked;
  };
  const count = async (select, text = "") => (await ask({ select, text })).count ?? 0;
  const probe = {
    count,
    // Waits until at least `atLeast` visible elements match.
    waitFor: (select, text, what, ms = 30000, atLeast = 1) =>
      until(async () => (await count(select, text)) >= atLeast, what, patience(ms)),
    // Waits until no visible element matches.
    waitForNone: (select, text, what, ms = 30000) => until(async () => (await count(select, text)) === 0, what, patience(ms)),
    // Clicks the first enabled visible match, once there is one.
    async click(select, text, what, ms = 30000) {
      const end = Date.now() + patience(ms);
      for (;;) {
        if ((await ask({ select, text, click: true })).clicked) return;
        if (Date.now() > end) throw new Error(`no ${what} to click within ${patience(ms)} ms`);
        await new Promise((r) => setTimeout(r, 200));
      }
    },
  };
  return probe;
}

async function withinPatience(promise, ms, message) {
  let timer;
  await Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), patience(ms));
  })]).finally(() => clearTimeout(timer));
}

async function until(condition, what, ms = patience(30000)) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await condition()) return;
    } catch {}
    if (Date.now() > end) throw new Error(`no ${what} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}
