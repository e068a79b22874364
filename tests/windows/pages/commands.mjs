// Every command of the program's own command table, called once from Chromium through the page
// bridge as a page would (empty arguments): each answers (a result or an error) and none answers
// that the state it needs is not managed (an adapter the start-up did not register). The table
// comes from the program's own code (--command-table, a program printing its rows, run under
// --emulator). The shell's own facilities (rows "plugin:...") are the capability tests' matter.
//   node commands.mjs <harness options> --command-table <program> --emulator <runner>
import { spawnSync } from "node:child_process";
import { check, invokeIn, patience, withProgram } from "../../ui/pages/harness.mjs";

// Commands that act outside the program: they restart it, open the system's settings or the
// browser, fetch and install an update, or ask the system for the microphone.
const ACTING_OUTSIDE = new Set([
  "restart_current_app", "open_accessibility_settings", "open_microphone_settings", "open_system_audio_settings",
  "open_companion_home", "start_browser_signin", "trigger_update_check", "request_microphone_permission",
]);
// How long a command may take to answer before it counts as silent (a hang, not a speed limit).
const ANSWER_MS = patience(10000);

function argument(name) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing --${name}`);
  return process.argv[at + 1];
}

function commandTable() {
  const run = spawnSync(argument("emulator"), [argument("command-table")], { encoding: "utf8", timeout: 120000 });
  if (run.status !== 0) throw new Error(`the command table program failed (${run.status ?? run.signal}): ${run.stderr}`);
  return run.stdout.split(/\r?\n/).filter((name) => name && !name.startsWith("plugin:"));
}

await withProgram(async ({ context, address }) => {
  const names = commandTable();
  // The pages call about 150 commands: a short list means the table program printed no table.
  check(names.length >= 100, `the command table lists ${names.length} commands`);
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForFunction(() => !!window.__QUILLHARBOR__, null, { timeout: patience(15000) });

  const unmanaged = [];
  const silent = [];
  for (const command of names.filter((name) => !ACTING_OUTSIDE.has(name))) {
    const answer = await Promise.race([
      invokeIn(page, command).catch((error) => ({ ok: false, error: `the call failed: ${error.message}` })),
      new Promise((resolve) => setTimeout(() => resolve(null), ANSWER_MS)),
    ]);
    if (answer === null) silent.push(command);
    else if (!answer.ok && /state not managed/.test(String(answer.error))) unmanaged.push(command);
  }
  check(unmanaged.length === 0, `commands whose state is not managed: ${unmanaged.join(" ")}`);
  check(silent.length === 0, `commands without an answer within ${ANSWER_MS} ms: ${silent.join(" ")}`);
});
