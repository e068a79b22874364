// A newcomer's first run on a desktop: a private Xvfb with a session bus, the accessibility bus
// and an unlocked keyring, and scripts/start on a build with placeholder cloud hosts (no sound
// server, so the simulated microphone speaks). The program's window signs in with the printed
// account (typed through the X server), and the dictation shortcut, pressed in another program's
// GTK entry, pastes the stand-in model's words into it.
//
//   node stand_ins_desktop.mjs --start <scripts/start> --build <build dir> --entry-window <qh_entry_window>
//                              --model-tool <make_whisper_model.py>
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { lineQueue, patience, reportOutcome, sanitizerOptions, stopChild } from "../ui/pages/harness.mjs";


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
function child(command, argv, env, stdio = ["ignore", "pipe", "pipe"]) {
  const c = spawn("setpriv", ["--pdeathsig", "TERM", "--", command, ...argv], { env, stdio });
  children.push(c);
  return c;
}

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

  // The stand-in model, as the model view would have downloaded it (the headless test downloads
  // it), and the dictation mode chosen on Home (the AI Scribe mode turns a dictation into a note
  // instead of pasting it).
  const data = join(home, ".local", "share", "com.quillharbor.desktop");
  mkdirSync(join(data, "models"), { recursive: true });
  execFileSync("/usr/bin/python3", [opt("model-tool"), join(data, "models", "ggml-small.bin"), "--script", "6"]);
  // The program writes its default settings on a first start (headless here), then the mode changes.
  const first = child(join(opt("build"), "quillharbor"), ["--headless"], { ...base, QUILLHARBOR_AUDIO: "sim" });
  await lineQueue(first.stderr, "first start").next((l) => /pages served at/.test(l) || null, "first start", patience(60000));
  await stopChild(first);
  const store = join(data, "settings_store.json");
  const stored = JSON.parse(readFileSync(store, "utf8"));
  Object.assign(stored.settings, { ai_scribe_enabled: false, audio_feedback: false });
  writeFileSync(store, JSON.stringify(stored));

  // Another program's GTK entry, reporting its text.
  const entry = child(opt("entry-window"), ["Chart - Doe, Jane", "--report-text"], { ...desktop, NO_AT_BRIDGE: "0" });
  const entryLines = lineQueue(entry.stdout, "entry window", verbose);
  await entryLines.next((l) => l === "ready", "entry window");

  const start = child(opt("start"), [], { ...desktop, QH_BUILD_DIR: opt("build"), QUILLHARBOR_LOG: "debug" });
  const out = lineQueue(start.stdout, "start script", verbose);
  const log = lineQueue(start.stderr, "program", verbose);
  const email = await out.next((l) => l.match(/e-mail: (\S+)/)?.[1], "printed e-mail");
  const password = await out.next((l) => l.match(/password: (\S+)/)?.[1], "printed password");
  await out.next((l) => /microphone +simulated/.test(l), "simulated microphone note");

  // Sign in on the window's page: the e-mail field is the page's first stop of the Tab key, and
  // Enter in the password field sends the form.
  const xdotool = (...a) => execFileSync("xdotool", a, { env: desktop }).toString().trim();
  // The page, once loaded, first ends any operation left from before; by then the program's
  // windows stand (a search while windows come and go can meet one as it is destroyed).
  await log.next((l) => /Operation cancellation completed/.test(l) || null, "the page's start", patience(90000));
  const mainWindow = xdotool("search", "--onlyvisible", "--name", "^Quillharbor$").split("\n")[0];
  xdotool("windowfocus", "--sync", mainWindow);
  xdotool("key", "--window", mainWindow, "Tab");
  xdotool("type", "--delay", "20", email);
  xdotool("key", "Tab");
  xdotool("type", "--delay", "20", password);
  xdotool("key", "Return");
  await log.next((l) => /A user signed in/.test(l) || null, "sign-in", patience(90000));

  // Dictation in the entry: the shortcut starts, the simulated microphone speaks, the shortcut ends.
  const entryWindow = xdotool("search", "--onlyvisible", "--name", "^Chart - Doe, Jane$").split("\n")[0];
  xdotool("windowfocus", "--sync", entryWindow);
  xdotool("key", "ctrl+space");
  await log.next((l) => /recording started for binding transcribe/.test(l) || null, "recording", patience(180000));
  // The simulated microphone speaks in real time: the phrase and its pause last five seconds, so
  // eight seconds hold at least one whole phrase (a dictation logs nothing until it ends).
  await new Promise((r) => setTimeout(r, patience(8000)));
  xdotool("key", "ctrl+space");
  const text = await entryLines.next((l) => l.match(/^text: (.*hello from the cloud.*)$/i)?.[1], "dictated text in the entry", patience(240000));
  console.log(`entry: ${text}`);
}, async () => {
  for (const c of children.reverse()) await stopChild(c);
  rmSync(home, { recursive: true, force: true });
});

async function until(condition, what, ms = patience(30000)) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (condition()) return;
    } catch {}
    if (Date.now() > end) throw new Error(`no ${what} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
