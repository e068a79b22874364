// Sign-in opens the workspace only once the core accepted the token; a settings change made in one
// page is seen by another page of the same core; the signed-in page renders without console
// errors; signing out returns both sides to signed out.
import { check, invokeIn, patience, TEST_USER, withProgram } from "./harness.mjs";

await withProgram(async ({ context, address, origin, fragment }) => {
  const errors = [];
  // The cloud database has no stand-in in page tests: the harness blocks its host, so its client's
  // connection complaints are expected; anything else is an error of the page.
  const unreachableCloud = /@firebase\/firestore|cleardot\.gif|ERR_BLOCKED_BY_CLIENT/;
  const watch = (page, name) => {
    page.on("console", (m) => m.type() === "error" && !unreachableCloud.test(m.text()) && errors.push(`${name}: ${m.text()}`));
    page.on("pageerror", (e) => errors.push(`${name}: ${e.message} ${e.stack}`));
  };
  const page = await context.newPage();
  watch(page, "main");
  page.setDefaultTimeout(patience(20000));
  await page.goto(address);
  await page.waitForSelector("form#sign-in");
  check((await invokeIn(page, "get_current_user")).value === null, "signed in before signing in");

  await page.fill("input[name=email]", TEST_USER.email);
  await page.fill("input[name=password]", TEST_USER.password);
  await page.check("input[type=checkbox]");
  await page.click("button[type=submit]");
  await page.waitForSelector(".workspace");
  check((await page.textContent("#section-title")) === "Home", "workspace section");
  const user = await invokeIn(page, "get_current_user");
  check(user.ok && user.value === TEST_USER.uid, `core's user ${JSON.stringify(user)}`);

  // Debug mode through the page-wide key: the page says so, and another page sees the setting.
  await page.keyboard.press("Control+Shift+D");
  await page.waitForSelector(".debug-badge");
  const other = await context.newPage();
  watch(other, "second");
  await other.goto(`${origin}/${fragment}`);
  await other.waitForSelector(".workspace .debug-badge");

  const shot = await page.screenshot();
  check(shot.length > 10000, `screenshot of ${shot.length} bytes looks blank`);
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  await other.close();

  // Sign out from the account tab.
  await page.click("button[title='Account settings']");
  await page.waitForSelector('section[data-tab=account]').catch(async () => { throw new Error('after the account button: ' + errors.join(' | ')); });
  await page.click("button >> text=Sign out");
  await page.waitForSelector("form#sign-in");
  check((await invokeIn(page, "get_current_user")).value === null, "core still signed in after sign-out");
});
