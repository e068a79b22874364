// The update control against the real program and a local release host: a release signed with the
// trusted key is downloaded and verified; this build has no installer to run, so the page says so
// in the program's own words and never restarts. One signed with another key is refused, and the
// page says why. The release has an installer for each system; the program takes the one of the
// system it was built for (--system: the release manifest's name of it, default linux-x86_64).
import { check, openSettingsTab, patience, signIn, watchErrors, withProgram } from "./harness.mjs";
import { installer, minisignKey, notInstalledPattern, releaseHost } from "./release.mjs";

const trusted = minisignKey();
const other = minisignKey();
const systemAt = process.argv.indexOf("--system");
const system = systemAt < 0 ? "linux-x86_64" : process.argv[systemAt + 1];

await withProgram(
  async ({ context, address, store, double }) => {
    const host = releaseHost({ store, double });
    try {
      const errors = [];
      const page = await context.newPage();
      watchErrors(page, errors);
      page.setDefaultTimeout(patience(20000));
      // Every call of the page passes through; restarts are counted.
      let restarts = 0;
      await page.routeWebSocket(/\/bridge\?/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((text) => {
          if (JSON.parse(text).cmd === "restart_current_app") restarts++;
          server.send(text);
        });
      });
      await page.goto(address);
      await signIn(page);

      // Signed with the trusted key: downloaded and verified, not installed, no restart.
      await host.publish(trusted.signature(installer));
      await openSettingsTab(page, "Account");
      await page.click("[data-row='App updates'] button >> text=Update available");
      const offered = await page.waitForSelector("[data-row='App updates'] [role=status]");
      const text = await offered.textContent();
      check(notInstalledPattern("99.0.0", system).test(text), `offered: ${text}`);
      check(restarts === 0, `restart asked ${restarts} times after an install that did not happen`);

      // Signed with another key: refused.
      await host.publish(other.signature(installer));
      await openSettingsTab(page, "Appearance");
      await openSettingsTab(page, "Account");
      await page.click("[data-row='App updates'] button >> text=Update available");
      const refusal = await page.waitForSelector("[data-row='App updates'] [role=alert]");
      check((await refusal.textContent()) === "The signature was created with a different key than the one provided",
            `refusal: ${await refusal.textContent()}`);
      check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
    } finally {
      host.close();
    }
  },
  { env: { QUILLHARBOR_UPDATE_PUBKEY: trusted.pubkey } },
);
