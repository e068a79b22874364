// Drives the pages through the headless page bridge in Debian's Chromium.
//   node bridge_check.mjs <ui dir> <page address with the secret in its fragment>
//                         <page address with a one-time launch code in its fragment>
// Prints "READY" once the main page shows the build identity and listens (the test then emits
// "navigate-to-section"), and "PASS" when every check held; "FAIL <reason>" otherwise.
import { createRequire } from "node:module";
import http from "node:http";
import os from "node:os";

const [uiDir, address, launchAddress] = process.argv.slice(2);
const { chromium } = createRequire(`${uiDir}/package.json`)("playwright-core");
const origin = new URL(address).origin;
const port = new URL(address).port;
const secret = new URLSearchParams(new URL(address).hash.slice(1)).get("secret");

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
  await page.waitForSelector("#build-identity[data-state=ready]");
  if (!secret || page.url().includes(secret)) fail("the secret stayed in the address");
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
  await overlay.goto(`${origin}/src/overlay/?window=recording_overlay#secret=${secret}`);
  await overlay.waitForSelector("body[data-ready=true]");
  // A reload keeps the connection: the tab kept the secret, not the address.
  await overlay.reload();
  await overlay.waitForSelector("body[data-ready=true]");

  // The pages are public, but without the secret (or with a wrong one) the bridge stays shut.
  const stranger = await browser.newContext();
  for (const target of [`${origin}/`, `${origin}/#secret=${"0".repeat(64)}`]) {
    const strangerPage = await stranger.newPage();
    const served = await strangerPage.goto(target);
    if (served.status() !== 200) fail(`public page status ${served.status()}`);
    const outcome = await strangerPage.evaluate(() => window.__QUILLHARBOR__.invoke("get_build_identity", {}).then(
      () => "answered", (e) => e));
    if (outcome !== "The connection to the application was closed.") fail(`bridge without the secret: ${outcome}`);
    // The main page says so, in the page, instead of going on as if connected.
    await strangerPage.waitForSelector("[role=alert] >> text=The connection to the application was closed. Start Quillharbor again");
  }

  // Another local server that this browser visits receives nothing of the secret, and its page
  // cannot open the bridge.
  const seen = [];
  const other = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url} ${JSON.stringify(req.headers)}`);
    res.setHeader("content-type", "text/html");
    res.end(`<script>
      fetch("/probe", { credentials: "include" });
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
  if (seen.length === 0) fail("the other server saw no request");
  const leaked = seen.find((line) => line.includes(secret));
  if (leaked) fail(`a request to another port carried the secret: ${leaked.slice(0, 200)}`);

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
  // A browser started with a one-time launch code: the page trades it for the secret, the address
  // keeps neither, and a reload stays connected. The same address in another browser is refused.
  const launched = await browser.newContext();
  const launchedPage = await launched.newPage();
  await launchedPage.goto(launchAddress);
  await launchedPage.waitForSelector("#build-identity[data-state=ready]");
  if (launchedPage.url().includes("launch=") || launchedPage.url().includes(secret)) {
    fail(`the launch address stayed: ${launchedPage.url()}`);
  }
  await launchedPage.reload();
  await launchedPage.waitForSelector("#build-identity[data-state=ready]");
  const again = await (await browser.newContext()).newPage();
  await again.goto(launchAddress);
  const reused = await again.evaluate(() => window.__QUILLHARBOR__.invoke("get_build_identity", {}).then(
    () => "answered", (e) => e));
  if (reused !== "The connection to the application was closed.") fail(`a launch code used twice: ${reused}`);
  console.log("PASS");
} catch (error) {
  fail(String(error).split("\n")[0]);
} finally {
  await browser.close();
}
