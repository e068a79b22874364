// The main page signs in with the identity provider's web client against the double and hands the
// ID token to the core, which verifies it and counts the user as signed in. The overlay windows are
// refused what only the main window is granted.
import { check, invokeIn, patience, TEST_USER, withProgram } from "./harness.mjs";

await withProgram(async ({ context, address, origin, fragment }) => {
  const page = await context.newPage();
  page.setDefaultTimeout(patience(20000));
  await page.goto(address);
  await page.waitForSelector("form#sign-in");

  // A wrong password: the identity provider refuses (the page says so in a plain sentence, never
  // in the provider's own text), the core stays signed out.
  await page.fill("input[name=email]", TEST_USER.email);
  await page.fill("input[name=password]", "wrong-password");
  await page.click("button[type=submit]");
  const refusal = await page.textContent("[role=alert]");
  check(refusal === "That e-mail address or password isn’t right. Check both and try again.", `refusal text ${refusal}`);
  check((await invokeIn(page, "get_current_user")).value === null, "signed in after a refused password");

  // Granted to the main window, refused to the overlay windows.
  check((await invokeIn(page, "plugin:window|inner_size")).ok, "main window size query refused");
  for (const label of ["recording_overlay", "recording_controls"]) {
    const overlay = await context.newPage();
    await overlay.goto(`${origin}/src/overlay/?window=${label}${fragment}`);
    await overlay.waitForSelector("body[data-ready=true]");
    const resize = await invokeIn(overlay, "plugin:window|set_size", { width: 10, height: 10 });
    check(!resize.ok && resize.error === "Command plugin:window|set_size not allowed by ACL",
          `${label} resize answer ${JSON.stringify(resize)}`);
    const exit = await invokeIn(overlay, "plugin:process|exit", { code: 0 });
    check(!exit.ok && exit.error === "Command plugin:process|exit not allowed by ACL", `${label} exit answer`);
    check((await invokeIn(overlay, "plugin:store|get", { rid: "settings_store.json", key: "settings" })).ok,
          `${label} settings read refused`);
    // The core's own commands need no grant.
    check((await invokeIn(overlay, "get_current_user")).ok, `${label} application command refused`);
    await overlay.close();
  }
});
