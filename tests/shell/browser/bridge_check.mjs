// Drives the pages through the headless page bridge in Debian's Chromium.
//   node bridge_check.mjs <ui dir> <page address with secret>
// Prints "READY" once the main page shows the build identity and listens (the test then emits
// "navigate-to-section"), and "PASS" when every check held; "FAIL <reason>" otherwise.
import { createRequire } from "node:module";
import http from "node:http";
import os from "node:os";

const [uiDir, address] = process.argv.slice(2);
const { chromium } = createRequire(`${uiDir}/package.json`)("playwright-core");
const origin = new URL(address).origin;
const port = new URL(address).port;

function fail(reason) {
  console.log(`FAIL ${reason}`);
  process.exit(1);
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  timeout: 30000,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run"],
});
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(15000);

  // The page calls get_build_identity through the bridge and shows it.
  const response = await page.goto(address);
  if (!response || response.status() !== 200) fail(`main page status ${response?.status()}`);
  if (new URL(page.url()).search.includes("secret")) fail("the secret stayed in the address");
  await page.waitForSelector("#build-identity[data-state=ready]");
  const identity = await page.textContent("#build-identity");
  if (!/^Quillharbor 0\.6\.1 \(0\.6\.1-hardened-runtime-2\)$/.test(identity)) fail(`identity text ${identity}`);

  // A command error arrives as the rejection value.
  const rejected = await page.evaluate(() => window.__QUILLHARBOR__.invoke("no_such_command", {}).then(
    () => "resolved", (e) => e));
  if (rejected !== "Command no_such_command not found") fail(`rejection ${rejected}`);

  // An event emitted by the core reaches the page.
  await page.evaluate(() => {
    window.__seen = [];
    return window.__QUILLHARBOR__.listen("navigate-to-section", (m) => window.__seen.push(`${m.event} ${JSON.stringify(m.payload)}`));
  });
  console.log("READY");
  await page.waitForFunction(() => window.__seen.length > 0, null, { timeout: 15000 });
  const event = await page.evaluate(() => window.__seen[0]);
  if (event !== 'navigate-to-section "general"') fail(`event text ${event}`);

  // The overlay page is served too and reaches the core as its own window.
  const overlay = await context.newPage();
  await overlay.goto(`${origin}/src/overlay/?window=recording_overlay`);
  await overlay.waitForSelector("body[data-ready=true]");

  // A wrong secret is refused, in a fresh context without the cookie.
  const stranger = await browser.newContext();
  const wrong = await (await stranger.newPage()).goto(`${origin}/?secret=${"0".repeat(64)}`);
  if (wrong.status() !== 403) fail(`wrong secret status ${wrong.status()}`);
  const none = await (await stranger.newPage()).goto(`${origin}/`);
  if (none.status() !== 403) fail(`no secret status ${none.status()}`);

  // A page of another origin cannot open the bridge, even with the cookie in this browser.
  const other = http.createServer((req, res) => {
    res.setHeader("content-type", "text/html");
    res.end(`<script>
      const ws = new WebSocket("ws://127.0.0.1:${port}/bridge");
      ws.onopen = () => { document.title = "opened"; };
      ws.onclose = () => { if (document.title !== "opened") document.title = "refused"; };
    </script>`);
  });
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  const foreign = await context.newPage();
  await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
  await foreign.waitForFunction(() => document.title !== "", null, { timeout: 15000 });
  const outcome = await foreign.title();
  other.close();
  if (outcome !== "refused") fail(`foreign origin websocket ${outcome}`);

  // The bridge is not reachable on the machine's other addresses.
  const external = Object.values(os.networkInterfaces()).flat().find((a) => a && a.family === "IPv4" && !a.internal);
  if (external) {
    let reached = false;
    try {
      await (await stranger.newPage()).goto(`http://${external.address}:${port}/`, { timeout: 10000 });
      reached = true;
    } catch {}
    if (reached) fail(`reachable on ${external.address}`);
  }
  console.log("PASS");
} catch (error) {
  fail(String(error).split("\n")[0]);
} finally {
  await browser.close();
}
