// The privacy tab against the real program: local AI is unavailable here and says why; the
// offline password is set up (the page's strength rules first), locked, refused with a wrong
// password, unlocked, and reset.
import { check, invokeIn, openSettingsTab, patience, signIn, watchErrors, withProgram } from "./harness.mjs";

const GOOD = "harbor-light1!";

await withProgram(async ({ context, address }) => {
  const errors = [];
  const page = await context.newPage();
  watchErrors(page, errors);
  page.setDefaultTimeout(patience(20000));
  await page.goto(address);
  await signIn(page);
  await openSettingsTab(page, "Privacy & storage");
  // No local AI on this platform: the row gives the core's reason (or the probe's retry).
  await page.waitForFunction(() => {
    const text = document.querySelector("[data-row='Offline AI Processing'] .availability")?.textContent ?? "";
    return text !== "" && !text.startsWith("Checking");
  });
  await page.waitForSelector("text=Your Data Stays Private");

  // Set up: the page's rules, then the core.
  await page.click("text=Set Up Password");
  const dialog = "[role=dialog][aria-label='Set Offline Password']";
  await page.fill(`${dialog} input[placeholder='Enter password']`, "short1!");
  await page.fill(`${dialog} input[placeholder='Confirm password']`, "short1!");
  await page.click(`${dialog} button:text-is('Set Password')`);
  await page.waitForSelector(`${dialog} [role=alert] >> text=Password must be at least 8 characters`);
  await page.fill(`${dialog} input[placeholder='Enter password']`, GOOD);
  await page.fill(`${dialog} input[placeholder='Confirm password']`, GOOD);
  await page.click(`${dialog} button:text-is('Set Password')`);
  await page.waitForSelector("text=Status: Unlocked");
  let status = await invokeIn(page, "get_offline_password_status");
  check(status.value?.is_set === true && status.value?.is_unlocked === true, `after set-up ${JSON.stringify(status)}`);

  // Lock, a wrong password, the right one.
  await page.click("[data-row='Local Encryption Password'] button:text-is('Lock')");
  await page.waitForSelector("text=Status: Locked");
  check((await invokeIn(page, "get_offline_password_status")).value?.is_unlocked === false, "still unlocked after Lock");
  await page.click("[data-row='Local Encryption Password'] button:text-is('Unlock')");
  const unlock = "[role=dialog][aria-label='Unlock Data']";
  await page.fill(`${unlock} input[placeholder='Enter your password']`, "wrong-password1!");
  await page.press(`${unlock} input[placeholder='Enter your password']`, "Enter");
  const refusal = await page.waitForSelector(`${unlock} [role=alert]`);
  check((await refusal.textContent()).trim().length > 2, "no refusal text");
  check((await invokeIn(page, "get_offline_password_status")).value?.is_unlocked === false, "unlocked by a wrong password");
  await page.fill(`${unlock} input[placeholder='Enter your password']`, GOOD);
  await page.click(`${unlock} button:text-is('Unlock')`);
  await page.waitForSelector("text=Status: Unlocked");

  // Reset deletes the password.
  page.once("dialog", (d) => d.accept());
  await page.click("text=Reset & Delete Data");
  await page.click("[role=dialog][aria-label='Delete All Offline Data?'] >> text=Delete Everything");
  await page.waitForSelector("text=Set Up Password");
  status = await invokeIn(page, "get_offline_password_status");
  check(status.value?.is_set === false, `after reset ${JSON.stringify(status)}`);
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
});
