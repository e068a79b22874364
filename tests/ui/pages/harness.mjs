// Runs one page test against the real program: starts the identity and web application double,
// the program headless with a private data directory and the simulated desktop, and Debian's
// Chromium through playwright-core. The identity provider's hosts are mapped to the double inside
// the browser, so the pages use their shipped configuration unchanged.
//
//   node <test>.mjs --program <quillharbor> --double <qh_session_double> --ui <ui dir>
//                   --pages <page-test build of the pages> --project <id> --issuer-prefix <url>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { createInterface } from "node:readline";

export const TEST_USER = { email: "clinician@example.test", password: "correct-horse-battery", uid: "uid-clinician" };
const IDENTITY_HOSTS = ["identitytoolkit.googleapis.com", "securetoken.googleapis.com"];

function options() {
  const args = process.argv.slice(2);
  const out = {};
  for (let i = 0; i + 1 < args.length; i += 2) out[args[i].replace(/^--/, "")] = args[i + 1];
  for (const key of ["program", "double", "ui", "pages", "shots"]) if (out[key]) out[key] = resolve(out[key]);
  for (const key of ["program", "double", "ui", "project", "issuer-prefix"]) {
    if (!out[key]) throw new Error(`missing --${key}`);
  }
  return out;
}

// The lines of `stream`, taken in order by `next(match)`, which resolves with the first line after
// the previous match that `match` accepts (its match result).
// A sanitizer build runs the program several times slower: wait that many times longer (a wait
// catches a hang here, it judges no speed).
const timeScale = Number(process.env.QH_TEST_TIME_SCALE || "1");
export const patience = (ms) => ms * timeScale;

// The sanitizer's options of this run (suppressions of outside libraries among them), for a
// program started with an environment of its own.
export function sanitizerOptions() {
  return Object.fromEntries(Object.entries(process.env).filter(([name]) => /^(ASAN|LSAN|TSAN|UBSAN)_OPTIONS$/.test(name)));
}

export function lineQueue(stream, name, echo = false) {
  const pending = [];
  let waiter = null;
  let ended = false;
  const lines = createInterface({ input: stream });
  const offer = () => {
    while (waiter && pending.length) {
      const m = waiter.match(pending.shift());
      if (m) {
        const w = waiter;
        waiter = null;
        clearTimeout(w.timer);
        w.resolve(m);
      }
    }
    if (waiter && ended) {
      const w = waiter;
      waiter = null;
      clearTimeout(w.timer);
      w.reject(new Error(`${w.what}: the ${name}'s output ended`));
    }
  };
  lines.on("line", (line) => {
    if (echo) process.stderr.write(line + "\n");
    pending.push(line);
    offer();
  });
  lines.on("close", () => {
    ended = true;
    offer();
  });
  return {
    next(match, what, ms = 30000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiter = null;
          reject(new Error(`no ${what} within ${ms} ms`));
        }, ms);
        waiter = { match, what, resolve, reject, timer };
        offer();
      });
    },
  };
}

export async function stopChild(child) {
  child.stdin?.end();
  if (child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    await Promise.race([ended, new Promise((r) => setTimeout(r, patience(10000)))]);
  }
}

// `settings.doubleArgs`: more options of the double (for example ["--min-version", "9.0.0"]);
// `settings.env`: more environment for the program (the update key of a test, say). The test gets the
// browser context, the page address, the double's addresses, `store(line)` (a command to the file
// store of the double, see session_double_main.cpp) and `restart()` (stops the program and starts it
// again on the same data directory; resolves with the new page address).
// `settings.memoryCloud`: the browser loads the page-test build of the pages (--pages) instead of
// the embedded pages; they keep their cloud documents in memory (there is no cloud database in
// these tests) and offer that database as `window.__QH_MEMORY_CLOUD_DB__`.
// `settings.standIns`: the pages keep their cloud documents in the double's cloud database, reached
// through the program as with scripts/start, so they outlive a reload of the page and a restart of
// the program.
// `settings.firstRun`: the user has not seen the setup panel nor the walkthrough (otherwise both
// count as seen, so that they do not cover the page under test). `settings.beforeStart(dataDir, home)`: prepares the program's data
// directory and may answer more environment variables for the program.
export async function withProgram(test, settings = {}) {
  const opts = options();
  const home = mkdtempSync(join(tmpdir(), "qh-pages-"));
  const children = [];
  let browser;
  await reportOutcome(async () => {
    const double = spawn(
      opts.double,
      ["--project", opts.project, "--issuer-prefix", opts["issuer-prefix"], "--user",
       `${TEST_USER.email}:${TEST_USER.password}:${TEST_USER.uid}`, "--test-endpoints", "on", ...(settings.doubleArgs ?? [])],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    children.push(double);
    const doubleLines = lineQueue(double.stdout, "double");
    const info = JSON.parse(await doubleLines.next((l) => l.startsWith("{") && l, "double address"));
    const store = async (line) => {
      double.stdin.write(line + "\n");
      await doubleLines.next((l) => l === "ok", `answer to "${line}"`);
    };

    const env = {
      ...process.env,
      // The pages' identity and cloud database requests go through the program to the double,
      // which keeps the cloud documents (as scripts/start runs it).
      ...(settings.standIns ? { QUILLHARBOR_IDENTITY_ADDRESS: new URL(info.origin).host } : {}),
      QUILLHARBOR_HEADLESS: "1",
      QUILLHARBOR_AUDIO: "sim",
      QUILLHARBOR_IDENTITY_KEYS_URL: info.publicKeysUrl,
      QUILLHARBOR_IDENTITY_CA_FILE: info.caFile,
      QUILLHARBOR_MODEL_STORE_URL: info.storeOrigin,
      QUILLHARBOR_UPDATE_ENDPOINT: `${info.storeOrigin}/latest.json`,
      QUILLHARBOR_STAND_IN_CA_FILE: info.caFile,
      // The web application's requests of the pages go to the double.
      QUILLHARBOR_WEB_APP_ADDRESS: new URL(info.origin).host,
      QUILLHARBOR_WEB_APP_CA_FILE: info.caFile,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_RUNTIME_DIR: home,
      DISPLAY: "",
      WAYLAND_DISPLAY: "",
      ...(settings.env ?? {}),
    };
    let program;
    const startProgram = async () => {
      program = spawn(opts.program, ["--headless"], { env, stdio: ["ignore", "inherit", "pipe"] });
      children.push(program);
      const lines = lineQueue(program.stderr, "program", process.env.QH_PAGE_TEST_VERBOSE);
      return lines.next((l) => l.match(/pages served at (\S+)/)?.[1], "page address");
    };
    Object.assign(env, (await settings.beforeStart?.(join(home, "data"), home)) ?? {});
    const address = await startProgram();
    const restart = async () => {
      await stopChild(program);
      return startProgram();
    };

    browser = await launchChromium(opts.ui);
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    await mapIdentityHosts(context, info.origin);
    const origin = new URL(address).origin;
    if (settings.memoryCloud) await servePageTestBuild(context, origin, opts.pages);
    if (!settings.firstRun) {
      await context.addInitScript((uid) => {
        localStorage.setItem("quillharbor-setup-seen", "true");
        localStorage.setItem(`quillharbor-walkthrough-v1:${uid}`, "done");
      }, TEST_USER.uid);
    }
    // The bridge's secret rides in the address's fragment; another page of the program needs it too.
    const fragment = new URL(address).hash;
    await test({ context, address, origin, fragment, double: info, store, restart, sourceDir: resolve(opts.ui, ".."), ui: opts.ui, shots: opts.shots });
  }, async () => {
    await browser?.close().catch(() => {});
    for (const child of children.reverse()) await stopChild(child);
    rmSync(home, { recursive: true, force: true });
  });
}

// Runs a test's body and prints "PASS", or "FAIL" with the error (and fails the process); `cleanup`
// runs either way.
export async function reportOutcome(body, cleanup) {
  try {
    await body();
    console.log("PASS");
  } catch (error) {
    console.log(`FAIL ${error?.stack ?? error}`);
    process.exitCode = 1;
  } finally {
    await cleanup();
  }
}

// Debian's Chromium, headless, through the playwright-core of the web UI's packages.
export function launchChromium(uiDir) {
  const { chromium } = createRequire(join(uiDir, "package.json"))("playwright-core");
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    timeout: 30000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run",
           // A page answered by the test (the page-test build) counts as local like the program's.
           "--disable-features=LocalNetworkAccessChecks"],
  });
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

// The program's pages come from the page-test build instead of the executable: each file the build
// has is answered from it, with the headers the program gives its own page (its content security
// policy among them); everything else (the bridge) goes to the program.
async function servePageTestBuild(context, origin, pages) {
  if (!pages || !existsSync(join(pages, "index.html"))) throw new Error(`no page-test build of the pages at ${pages}`);
  await context.route(
    (url) => url.origin === origin,
    async (route) => {
      const url = new URL(route.request().url());
      const path = url.pathname === "/" ? "/index.html" : decodeURIComponent(url.pathname);
      const file = join(pages, path);
      if (route.request().method() !== "GET" || !file.startsWith(pages) || !existsSync(file) || !statSync(file).isFile()) {
        return route.continue();
      }
      // The program's page carries the bridge's script (with a nonce its policy names): the
      // page-test build's page gets the same.
      const original = await route.fetch({ url: `${origin}/index.html${url.search}` });
      const headers = { ...original.headers(), "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" };
      delete headers["content-length"];
      delete headers["content-encoding"];
      delete headers["etag"];
      let body = readFileSync(file);
      if (extname(file) === ".html") {
        const injected = ((await original.text()).match(/<(script|style) nonce="[^"]*">[\s\S]*?<\/\1>/g) ?? []).join("");
        body = body.toString("utf8").replace(/<head>/i, (head) => head + injected);
      }
      await route.fulfill({ status: 200, headers, body });
    },
  );
}

// Requests of the pages to the identity provider go to the double instead; everything else
// outside the page bridge is refused.
async function mapIdentityHosts(context, doubleOrigin) {
  await context.route(
    (url) => url.protocol !== "http:" || url.hostname !== "127.0.0.1",
    async (route) => {
      const request = route.request();
      const url = new URL(request.url());
      if (!IDENTITY_HOSTS.includes(url.hostname)) return route.abort("blockedbyclient");
      const cors = {
        "access-control-allow-origin": request.headers()["origin"] ?? "*",
        "access-control-allow-headers": "*",
        "access-control-allow-methods": "GET, POST, OPTIONS",
      };
      if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      const target = doubleOrigin + url.pathname + url.search;
      const response = await route.fetch({ url: target });
      await route.fulfill({ response, headers: { ...response.headers(), ...cors } });
    },
  );
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Calls a command from the page; answers {ok, value} or {ok: false, error}.
export function invokeIn(page, command, args = {}) {
  return page.evaluate(
    ([c, a]) => window.__QUILLHARBOR__.invoke(c, a).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })),
    [command, args],
  );
}

// Taps the page's bridge connection: everything passes through unchanged, and `emit` delivers an
// event to the page as the program would. Call before the page loads. `options.hold(message)`:
// a message of the page (parsed) that it accepts never reaches the program, as if the program
// were still working on it; `held` counts them.
export async function tapBridge(page, options = {}) {
  const sockets = [];
  const tap = { held: 0 };
  await page.routeWebSocket(/\/bridge\?/, (ws) => {
    const server = ws.connectToServer();
    if (options.hold) {
      ws.onMessage((message) => {
        let parsed = null;
        try {
          parsed = typeof message === "string" ? JSON.parse(message) : null;
        } catch {
          // Not a message of the page's bridge: passed on.
        }
        if (parsed && options.hold(parsed)) tap.held++;
        else server.send(message);
      });
    }
    sockets.push(ws);
  });
  return {
    get held() {
      return tap.held;
    },
    emit(event, payload) {
      if (sockets.length === 0) throw new Error("the page has no bridge connection");
      sockets.at(-1).send(JSON.stringify({ type: "event", event, payload }));
    },
  };
}

// Tells the web application double to answer `path` with `status` and `body` (status 0: normally).
export async function setWebApiReply(double, path, status, body = "") {
  const { request } = await import("node:https");
  await new Promise((resolve, reject) => {
    const url = new URL(`/test/web-api-reply?path=${encodeURIComponent(path)}&status=${status}`, double.origin);
    const req = request(url, { method: "POST", rejectUnauthorized: false }, (res) => {
      res.resume();
      res.on("end", resolve);
    });
    req.on("error", reject);
    req.end(body);
  });
}

// Signs the test user (or `account`) in on the sign-in screen and waits for the workspace.
export async function signIn(page, account = TEST_USER) {
  await page.waitForSelector("form#sign-in");
  await page.fill("input[name=email]", account.email);
  await page.fill("input[name=password]", account.password);
  await page.check("input[type=checkbox]");
  await page.click("button[type=submit]");
  await page.waitForSelector(".workspace").catch(async (error) => {
    throw new Error(`${error.message}\npage: ${await page.textContent("body")}`);
  });
}

// A new page of the program with its bridge tapped (`tapBridge`), signed in as the test user (or
// `account`); its console errors go to `errors`.
export async function openSignedIn(context, address, errors, account = TEST_USER) {
  const page = await context.newPage();
  watchErrors(page, errors);
  page.setDefaultTimeout(patience(30000));
  const bridge = await tapBridge(page);
  await page.goto(address);
  await signIn(page, account);
  return { page, bridge };
}

// A downloaded speech model makes recording ready; it is never used here (the test delivers the
// transcript itself, as the core would).
export function withModel(dataDir) {
  const models = join(dataDir, "com.quillharbor.desktop", "models");
  mkdirSync(models, { recursive: true });
  writeFileSync(join(models, "ggml-small.bin"), "not a real model");
}

// The context of the core's current recording operation (of the signed-in user `uid`): the snapshot
// names the operation, the core's session gives its generations, and the core confirms the whole.
export async function currentContext(page, uid = TEST_USER.uid) {
  for (let i = 0; i < 50; i++) {
    const operationId = (await invokeIn(page, "get_companion_snapshot")).value?.operationId;
    const generations = (await invokeIn(page, "get_operation_context")).value;
    if (operationId && generations) {
      const { userGeneration, recordingGeneration } = generations;
      const context = { operationId, userId: uid, userGeneration, recordingGeneration };
      if ((await invokeIn(page, "validate_operation_context", { context })).value === true) return context;
    }
    await page.waitForTimeout(100);
  }
  throw new Error("no current recording operation");
}

export async function startRecording(page, uid = TEST_USER.uid) {
  for (let i = 0; i < 50; i++) {
    const started = await invokeIn(page, "start_workspace_recording");
    if (started.ok && (await invokeIn(page, "get_companion_snapshot")).value?.operationId) return currentContext(page, uid);
    await page.waitForTimeout(200);
  }
  throw new Error("the recording did not start");
}

export const localNotes = async (page) => (await invokeIn(page, "get_local_scribes", { expectedUserId: TEST_USER.uid })).value ?? [];

// Collects the page's console errors and uncaught exceptions. The cloud database has no stand-in
// in page tests (its host is blocked), so its client's connection complaints are expected.
export function watchErrors(page, errors, name = "main") {
  const unreachableCloud = /@firebase\/firestore|cleardot\.gif|ERR_BLOCKED_BY_CLIENT/;
  page.on("console", (m) => m.type() === "error" && !unreachableCloud.test(m.text()) && errors.push(`${name}: ${m.text()}`));
  page.on("pageerror", (e) => errors.push(`${name}: ${e.message}`));
}

// Opens a section of the workspace from the sidebar, and a tab of the settings.
export async function openSettingsTab(page, tab) {
  await page.click("nav[aria-label=Preferences] >> text=Settings");
  await page.click(`[role=tab] >> text=${tab}`);
  await page.waitForSelector(`[role=tab][aria-selected=true] >> text=${tab}`);
}

// Runs axe-core in the page (optionally within one element) and answers its violations of impact
// serious or critical, one line each.
export async function seriousAxeViolations(page, ui, within = null) {
  const source = readFileSync(createRequire(join(ui, "package.json")).resolve("axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(source);
  return page.evaluate(async (selector) => {
    const result = await window.axe.run(selector ? document.querySelector(selector) : document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
  }, within);
}

// A checker that runs axe-core on a page and adds its serious and critical violations to
// `problems`, each line named after the screen.
export function axeInto(problems, ui) {
  return async (page, screen) => {
    for (const v of await seriousAxeViolations(page, ui)) problems.push(`${screen}: ${v}`);
  };
}

// Controls that lie outside the window or overlap another control, from their bounding boxes.
// While a modal dialog is open only its controls count. Controls inside the scrolling content area
// (or a dialog's) may lie below the fold, never beside it.
export function layoutProblems(page) {
  return page.evaluate(() => {
    const modal = [...document.querySelectorAll("[role=dialog][aria-modal=true]")].at(-1) ?? null;
    const root = modal ?? document.body;
    const selector = "button, input:not([type=hidden]), select, textarea, a[href], summary, [role=switch], [role=tab], [role=option]";
    const shown = (el) => {
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || style.display === "none") return false;
      const r = el.getBoundingClientRect();
      return r.width >= 2 && r.height >= 2 && el.closest("[aria-hidden=true]") === null;
    };
    const controls = [...root.querySelectorAll(selector)].filter(shown);
    const scrolls = (el) => el.closest("main, [role=dialog], .workspace-dialog, [role=listbox]") !== null;
    const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""} "${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 40)}"`;
    const problems = [];
    const w = window.innerWidth;
    const h = window.innerHeight;
    // What is seen of a control: its box cut to the areas that clip it (a scrolled-away control is
    // not seen, and overlaps nothing).
    const seen = (el) => {
      const r = el.getBoundingClientRect();
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let a = el.parentElement; a; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (!/(auto|scroll|hidden|clip)/.test(style.overflow + style.overflowX + style.overflowY)) continue;
        const c = a.getBoundingClientRect();
        box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top), right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
      }
      return box;
    };
    const boxes = controls.map((el) => [el, el.getBoundingClientRect(), seen(el)]);
    for (const [el, r] of boxes) {
      const outside = r.left < -0.5 || r.right > w + 0.5 || (!scrolls(el) && (r.top < -0.5 || r.bottom > h + 0.5));
      if (outside) problems.push(`outside the window: ${name(el)} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`);
    }
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, , ra] = boxes[i];
        const [b, , rb] = boxes[j];
        if (a.contains(b) || b.contains(a)) continue;
        const x = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
        const y = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
        if (x > 1 && y > 1) problems.push(`overlap: ${name(a)} and ${name(b)}`);
      }
    }
    return problems;
  });
}

// Looks at one screen at both window sizes: a screenshot of each beside the test's output, no
// serious or critical axe-core violation, and no control outside the window or over another.
export const SIZES = [
  { width: 1280, height: 800 },
  { width: 720, height: 560 },
];
export async function lookAt(page, { ui, shots }, screen, within = null) {
  const problems = [];
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (shots) {
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: join(shots, `${screen}-${size.width}x${size.height}.png`) });
    }
    for (const p of await layoutProblems(page)) problems.push(`${screen} ${size.width}x${size.height}: ${p}`);
    for (const v of await seriousAxeViolations(page, ui, within)) problems.push(`${screen} ${size.width}x${size.height}: axe ${v}`);
  }
  return problems;
}
