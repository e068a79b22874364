// The overlay page in both overlay windows at display scales 1, 1.25 and 2, driven by the core's
// events: the real program (simulated microphone) goes through sign-in, readiness, announced
// outcomes, the EMR link, the controls layout, and a dictation recorded, paused, resumed and
// finished from the panel, whose delivery fails without the cloud. The states that pass too quickly
// to be photographed ("starting", "transcribing") and the note-generation state come as
// "companion-changed" events on the page's bridge connection, built from the core's own snapshot,
// with "recording-timer" and "mic-level" ticks. Every state is screenshotted at its window size
// (kept as test artefacts under overlay-pages/), checked for a non-blank render, for the texts it
// must show, for boxes that stay where they were and for edges on whole device pixels.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { check, invokeIn, patience, TEST_USER, withProgram } from "./harness.mjs";

const SCALES = [1, 1.25, 2];
const WINDOWS = {
  recording_overlay: { width: 36, height: 72, boxes: [".pill", ".pill-mark", ".pill-indicator"] },
  recording_controls: {
    width: 320,
    height: 320,
    boxes: [".controls-panel", ".panel-header", ".live-transcript", ".status-line", ".input-row", ".emr-row", ".actions"],
  },
};
const OPERATION = "6f0c1a52-9d7e-4c1b-8e0f-3a2b1c4d5e6f";
const SHOTS = join(process.cwd(), "overlay-pages");

// The number of distinct colours of a PNG screenshot (8-bit RGB or RGBA, not interlaced).
function colourCount(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = png[25] === 6 ? 4 : 3;
  const chunks = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString("ascii", at + 4, at + 8);
    if (type === "IDAT") chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const rows = [];
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? line[x - channels] : 0;
      const b = previous[x];
      const c = x >= channels ? previous[x - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const add = [0, a, b, (a + b) >> 1, paeth][filter];
      line[x] = (line[x] + add) & 0xff;
    }
    rows.push(line);
    previous = line;
  }
  const colours = new Set();
  for (const line of rows) for (let x = 0; x < stride; x += channels) colours.add(line.readUIntBE(x, channels));
  return colours.size;
}

async function signIn(page) {
  await page.waitForSelector("form#sign-in");
  await page.fill("input[name=email]", TEST_USER.email);
  await page.fill("input[name=password]", TEST_USER.password);
  await page.click("button[type=submit]");
  for (let i = 0; i < patience(80); i++) {
    if ((await invokeIn(page, "get_current_user")).value === TEST_USER.uid) return;
    await page.waitForTimeout(250);
  }
  throw new Error("the core never counted the user as signed in");
}

// One overlay window's page, with its bridge connection passed through the test so that events can
// be added to what the core sends; its display scale is switched per screenshot.
async function openWindow(browser, origin, fragment, label) {
  const { width, height } = WINDOWS[label];
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.setDefaultTimeout(patience(30000));
  let socket;
  await page.routeWebSocket(/\/bridge\?/, (ws) => {
    ws.connectToServer();
    socket = ws;
  });
  await page.goto(`${origin}/src/overlay/?window=${label}${fragment}`);
  await page.waitForSelector("body[data-ready=true]");
  const cdp = await context.newCDPSession(page);
  const w = {
    label,
    scale: 1,
    page,
    context,
    send: (event, payload) => socket.send(JSON.stringify({ type: "event", event, payload })),
    async setScale(scale) {
      await cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: scale, mobile: false });
      await page.waitForFunction((s) => window.devicePixelRatio === s, scale, { timeout: patience(30000), polling: 100 });
      w.scale = scale;
    },
    // At the emulated scale: the page's own capture would undo the emulation.
    async shot() {
      const capture = cdp.send("Page.captureScreenshot", { format: "png" });
      const late = new Promise((_, reject) =>
        setTimeout(() => reject(new Error(`${label}: no screenshot within ${patience(60)} s`)), patience(60000)));
      return Buffer.from((await Promise.race([capture, late])).data, "base64");
    },
  };
  return w;
}

const boxesOf = (w) =>
  w.page.evaluate((selectors) => selectors.map((s) => {
    const r = document.querySelector(s)?.getBoundingClientRect();
    return r ? [s, r.x, r.y, r.width, r.height] : [s, null];
  }), WINDOWS[w.label].boxes);

// Screenshot, non-blank check, and the boxes compared with the window's first state.
async function capture(w, state, firstBoxes) {
  const png = await w.shot();
  const name = `${w.label}-${state}@${w.scale}x.png`;
  writeFileSync(join(SHOTS, name), png);
  check(png.readUInt32BE(16) === Math.round(WINDOWS[w.label].width * w.scale), `${name}: width ${png.readUInt32BE(16)}`);
  check(colourCount(png) > 2, `${name} rendered blank`);
  const boxes = await boxesOf(w);
  const key = w.label;
  if (!firstBoxes.has(key)) firstBoxes.set(key, boxes);
  check(JSON.stringify(boxes) === JSON.stringify(firstBoxes.get(key)),
        `${name}: the layout moved ${JSON.stringify(boxes)} vs ${JSON.stringify(firstBoxes.get(key))}`);
  // Crisp edges: the pill's and the panel's borders lie on whole device pixels (within the
  // layout's 1/64 px units).
  const outer = boxes[0];
  for (const v of outer.slice(1)) {
    check(Math.abs(v * w.scale - Math.round(v * w.scale)) < 0.05, `${name}: ${outer[0]} edge ${v} is not on a device pixel`);
  }
}

async function waitText(w, selector, text) {
  await w.page.waitForFunction(
    ([s, t]) => [...document.querySelectorAll(s)].some((e) => (e.textContent ?? "").includes(t) || e.getAttribute("aria-label") === t),
    [selector, text],
    // Polled on a timer: a window that is not in front gets few animation frames on a busy machine.
    { timeout: patience(30000), polling: 100 },
  ).catch(async () => {
    const seen = await w.page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);
    throw new Error(`${w.label}@${w.scale}: no "${text}" in ${selector}: ${JSON.stringify(seen)}`);
  });
}

// A run that is stuck past the test's time says so instead of hanging.
setTimeout(() => {
  console.log(`FAIL the overlay page test did not finish within ${patience(330)} s`);
  process.exit(1);
}, patience(330_000)).unref();

await withProgram(async ({ context, address, origin, fragment }) => {
  mkdirSync(SHOTS, { recursive: true });
  const browser = context.browser();
  const main = await context.newPage();
  main.setDefaultTimeout(patience(20000));
  await main.goto(address);

  const windows = [];
  for (const label of Object.keys(WINDOWS)) windows.push(await openWindow(browser, origin, fragment, label));
  const controls = windows.filter((w) => w.label === "recording_controls");
  const pills = windows.filter((w) => w.label === "recording_overlay");
  // Every status title each panel shows, in order (states that pass quickly included).
  for (const w of controls) {
    await w.page.evaluate(() => {
      window.__titles = [];
      const note = () => {
        const t = document.querySelector(".status-title")?.textContent ?? "";
        if (window.__titles.at(-1) !== t) window.__titles.push(t);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      note();
    });
  }
  const firstBoxes = new Map();
  const shootAll = async (state) => {
    for (const scale of SCALES) {
      for (const w of windows) {
        await w.setScale(scale);
        await capture(w, state, firstBoxes.get(scale) ?? firstBoxes.set(scale, new Map()).get(scale));
      }
    }
    for (const w of windows) await w.setScale(1);
  };
  const expect = async (title, detail, primary) => {
    for (const w of controls) {
      await waitText(w, ".status-title", title);
      if (detail) await waitText(w, ".status-detail", detail);
      if (primary) await waitText(w, ".actions .primary", primary);
    }
  };
  const pillIs = async (indicator, name) => {
    for (const w of pills) {
      await w.page.waitForSelector(`.pill[data-indicator=${indicator}]`);
      if (name) await waitText(w, ".pill", name);
    }
  };

  // Signed out: nothing may record; the panel points to setup.
  await expect("Needs attention", "Preparing recording. Open Quillharbor to check progress.", "Open setup");
  await pillIs("rest", "Quillharbor Overlay");
  await shootAll("signed-out");

  await signIn(main);
  check((await invokeIn(main, "set_companion_ready", { ready: true, rehearsing: false })).ok, "companion ready refused");
  check((await invokeIn(main, "set_recording_mode", { aiScribe: false })).ok, "recording mode refused");
  await expect("Ready when you are", "Click your text field, then record.", "Record");
  await shootAll("idle");

  // The outcomes the core announces.
  const outcomes = [
    ["inserted", "Text inserted", "Ready for your next recording.", "New recording", "rest"],
    ["sent", "Sent to your app", "Check your text field.", "New recording", "rest"],
    ["finished", "Recording complete", "Ready for your next recording.", "New recording", "rest"],
    ["copied", "Copied to clipboard", "Paste into your text field.", "New recording", "ready"],
  ];
  for (const [state, title, detail, primary, indicator] of outcomes) {
    check((await invokeIn(main, "set_overlay_state", { state })).ok, `${state} refused`);
    await expect(title, detail, primary);
    await pillIs(indicator, `Quillharbor Overlay · ${state}`);
    await shootAll(state);
  }
  await waitText(pills[0], ".pill svg", "Ready to insert");

  // The EMR link and the controls layout.
  check((await invokeIn(main, "notify_emr_context_status", { attached: false, label: null, pulling: true, error: null })).ok, "emr status");
  for (const w of controls) await waitText(w, ".emr-row button", "Pulling…");
  check((await invokeIn(main, "notify_emr_context_status", { attached: true, label: "Doe, Jane", pulling: false, error: null })).ok, "emr status");
  for (const w of controls) await waitText(w, ".emr-row button", "Chart pulled");
  await shootAll("chart-pulled");
  check((await invokeIn(main, "set_overlay_expanded", { expanded: true })).ok, "expand refused");
  for (const w of pills) await w.page.waitForSelector(".pill-window.is-expanded .pill[aria-expanded=true]");
  check((await invokeIn(main, "set_overlay_expanded", { expanded: false })).ok, "collapse refused");
  for (const w of pills) await w.page.waitForSelector(".pill-window.is-collapsed");

  // A dictation from the panel: recording with the microphone's level, paused, resumed, finished.
  const panel = controls[0].page;
  await panel.click(".actions .primary[aria-label='New recording']");
  await expect("Recording", "Finish when you’re ready to insert your result.", "Finish");
  await pillIs("level", "Quillharbor Overlay · recording");
  await waitText(controls[0], ".input-hint", "Finish to change");
  for (const w of pills) {
    await w.page.waitForFunction(() => [...document.querySelectorAll(".level-bar")].some((b) => Number(b.getAttribute("data-height")) > 3), undefined, { polling: 100 });
  }
  await shootAll("recording");
  await panel.click(".actions .secondary[aria-label='Pause visit']");
  await expect("Paused", "Resume this visit, or finish with what you have.", "Finish");
  await pillIs("pause", "Quillharbor Overlay · paused");
  await shootAll("paused");
  await panel.click(".actions .secondary[aria-label='Resume visit']");
  await expect("Recording");
  await panel.dblclick(".actions .primary[aria-label='Finish recording']");
  // Without the cloud the delivery fails; the core says what happened to the recording.
  await expect("Needs attention", "Could not reach Quillharbor Cloud. Your recording is saved in memory to retry once back online.", "Try again");
  await pillIs("alert", "Quillharbor Overlay · unavailable");
  await shootAll("unavailable");
  for (const w of controls) {
    const titles = await w.page.evaluate(() => window.__titles);
    const run = titles.slice(titles.indexOf("Recording"));
    check(JSON.stringify(run.filter((t) => t !== "Recording")) === JSON.stringify(["Paused", "Transcribing…", "Needs attention"]),
          `${w.label}@${w.scale} went through ${JSON.stringify(titles)}`);
  }

  // The states that pass quickly, and note generation: the core's snapshot with the visit's phase,
  // from a revision on that the polls cannot undercut.
  const base = (await invokeIn(main, "get_companion_snapshot")).value;
  let revision = 1_000_000;
  const visit = (phase, extra = {}) => {
    revision += 1;
    const snapshot = { ...base, revision, phase, operationId: OPERATION, outputError: null, captureError: null,
                       clipboardReady: false, ...extra };
    for (const w of windows) w.send("companion-changed", snapshot);
  };
  const passing = [
    ["starting", {}, "Starting…", "Opening your microphone…", "Starting…", "spinner"],
    ["recording", { elapsed: 75 }, "Recording", "Finish when you’re ready to insert your result.", "Finish", "level"],
    ["transcribing", {}, "Transcribing…", "Finishing your transcript.", "Finishing…", "spinner"],
    ["generating", {}, "Preparing your note…", "Your recording has finished.", "Finishing…", "spinner"],
  ];
  for (const [phase, extra, title, detail, primary, indicator] of passing) {
    visit(phase, extra);
    await pillIs(indicator, `Quillharbor Overlay · ${phase}`);
    await expect(title, detail, primary);
    if (phase === "recording") {
      for (const w of controls) await waitText(w, ".recording-timer", "01:15");
      for (const w of windows) {
        w.send("recording-timer", { elapsed: 77, formatted: "01:17", sessionId: "s" });
        w.send("mic-level", { operationId: OPERATION, source: "microphone", sequence: 1, levels: [0.2, 1, 0.4] });
      }
      for (const w of controls) await waitText(w, ".recording-timer", "01:17");
      for (const w of pills) {
        await w.page.waitForFunction(() =>
          [...document.querySelectorAll(".level-bar")].map((b) => b.getAttribute("data-height")).join() === "22.44,30.00,26.22", undefined, { polling: 100 });
      }
      continue;
    }
    await shootAll(phase);
  }
  for (const w of windows) await w.context.close();
});
// Nothing of the browser's connections may keep a failed run alive.
process.exit(process.exitCode ?? 0);
