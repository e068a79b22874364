// When the web application asks for a newer version, the main page shows only the forced-update
// screen: no sign-in, no workspace. The version question goes through the shell's HTTP facility to
// the build's web application host, which a test machine cannot reach; the test answers that one
// request on the page bridge with the web API double's own answer and lets every other call through.
// First no release is on offer and the update fails; then a signed release is published, which this
// build downloads and verifies but has no installer to run: the screen says so and never restarts
// (a restart would start the same version and ask again, for ever).
import { check, patience, withProgram } from "./harness.mjs";
import { installer, minisignKey, notInstalledPattern, releaseHost } from "./release.mjs";

const trusted = minisignKey();
const systemAt = process.argv.indexOf("--system");
const system = systemAt < 0 ? "linux-x86_64" : process.argv[systemAt + 1];

await withProgram(
  async ({ context, address, double, store }) => {
    const host = releaseHost({ store, double });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(patience(20000));
      let asked = 0;
      let restarts = 0;
      await page.routeWebSocket(/\/bridge\?/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage(async (text) => {
          const m = JSON.parse(text);
          if (m.type === "invoke" && m.cmd === "restart_current_app") restarts++;
          if (m.type === "invoke" && m.cmd === "plugin:http|fetch" && /\/api\/version-requirements$/.test(m.args?.url ?? "")) {
            asked++;
            const answer = await context.request.get(`${double.origin}/api/version-requirements`);
            ws.send(JSON.stringify({
              type: "reply", id: m.id, ok: true,
              value: { status: answer.status(), url: m.args.url, headers: [], body: await answer.text() },
            }));
            return;
          }
          server.send(text);
        });
      });
      await page.goto(address);
      await page.waitForSelector("text=A fresh start is ready.");
      check(asked === 1, `version asked ${asked} times`);
      const message = await page.textContent(".forced-update");
      check(message.includes("Please update to version 99.0.0 to continue using Quillharbor."), `screen text ${message}`);
      check(message.includes("The app will restart automatically after the update is installed."), "restart hint");
      check((await page.$("form#sign-in")) === null, "sign-in shown behind the forced update");
      // The update itself is started at once; with no update on offer it fails and offers a retry.
      await page.waitForSelector("text=Retry Update");
      check((await page.textContent(".error-box")).includes("Failed to download update."), "failure text");

      // A release on offer: downloaded and verified, then nothing to install it with.
      await host.publish(trusted.signature(installer));
      await page.click("text=Retry Update");
      const said = await page.waitForSelector(".forced-update [role=status]");
      const text = await said.textContent();
      check(notInstalledPattern("99.0.0", system).test(text), `not installed: ${text}`);
      check(restarts === 0, `restart asked ${restarts} times after an install that did not happen`);
      check(!(await page.textContent(".forced-update")).includes("The app will restart automatically"), "restart hint kept");
      check((await page.textContent(".forced-update button")) === "Download Again", "button after the download");
    } finally {
      host.close();
    }
  },
  { doubleArgs: ["--min-version", "99.0.0"], env: { QUILLHARBOR_UPDATE_PUBKEY: trusted.pubkey } },
);
