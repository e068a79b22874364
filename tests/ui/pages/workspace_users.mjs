// Two accounts on one page: the main window's recording state belongs to the user whose workspace
// is open. A's transcript and A's error are gone when B signs in on the same page; the core's error
// for B's own recording shows in B's banner (another user's or another operation's does not); the
// core cancelling the operation empties Home's transcript and the banner.
import {
  check,
  invokeIn,
  openSignedIn,
  setWebApiReply,
  signIn,
  startRecording,
  withModel,
  withProgram,
} from "./harness.mjs";

const SECOND = { email: "second@example.test", password: "another-horse-battery", uid: "uid-second" };
const FIRST_WORDS = "Patient Alpha reports chest pain since Monday.";
const SECOND_WORDS = "Patient Beta has a sprained left ankle.";
const KEPT_LOCALLY = "Your transcript is saved locally. The formatted note could not be generated.";

const transcriptBox = ".recording-card .live-transcript";
const copyButton = ".recording-card .tools button:has-text('Copy transcript')";

await withProgram(
  async ({ context, address, double }) => {
    const errors = [];
    const { page, bridge } = await openSignedIn(context, address, errors);
    // The web application fails every note: the transcript stays on Home, with the error, and is
    // kept as a local note (its key in the private file: there is no Secret Service here).
    await setWebApiReply(double, "/api/chat/generate", 500, "generation is down");
    check((await invokeIn(page, "change_notes_key_file_enabled_setting", { enabled: true })).ok, "key file setting not stored");
    const template = () =>
      page.evaluate(() => window.__QH_MEMORY_CLOUD_DB__.setDoc("defaultPrompts/soap", { name: "SOAP Note (Standard)", content: "Write a SOAP note." }));
    await template();

    // 1. The core's error for A's current main-window recording shows in the banner; one that
    // names another user or another operation does not.
    const first = await startRecording(page);
    bridge.emit("workspace-recording-error", { context: { ...first, userId: SECOND.uid }, data: { message: "Not this user's error." } });
    bridge.emit("workspace-recording-error", { context: { ...first, operationId: "another-operation" }, data: { message: "Not this visit's error." } });
    bridge.emit("workspace-recording-error", { context: first, data: { message: "The microphone stopped during the visit." } });
    await page.waitForSelector(".notice >> text=The microphone stopped during the visit.");
    const banner = await page.textContent(".notice");
    check(!/Not this/.test(banner), `the banner shows a foreign error: ${banner}`);

    // 2. A's transcript arrives: it stays on Home with the error of the failed note.
    bridge.emit("workspace-transcript", { context: first, data: { id: "first-visit", transcript: FIRST_WORDS } });
    await page.waitForSelector(`.notice >> text=${KEPT_LOCALLY}`);
    await page.waitForSelector(`${copyButton}:not([disabled])`);
    // The operation has ended; the simulated capture still runs and is discarded (no operation is
    // current, so nothing is cancelled): Home shows A's transcript.
    check((await invokeIn(page, "cancel_operation")).ok, "the capture was not discarded");
    await page.waitForSelector(`${transcriptBox} >> text=${FIRST_WORDS}`);
    check((await page.locator(`.notice >> text=${KEPT_LOCALLY}`).count()) === 1, "A's error went with the capture");

    // 3. A signs out and B signs in on the same page.
    await page.click("button[title='Account settings']");
    await page.click("button >> text=Sign out");
    await page.waitForSelector("form#sign-in");
    await page.evaluate((uid) => localStorage.setItem(`quillharbor-walkthrough-v1:${uid}`, "done"), SECOND.uid);
    await signIn(page, SECOND);
    await template();
    check((await invokeIn(page, "get_current_user")).value === SECOND.uid, "the core's user is not B");
    // Once the workspace has B's snapshot (the dock knows the model), nothing of A's is shown.
    await page.waitForSelector(".recording-dock >> text=Ready when you are");
    const home = await page.textContent(transcriptBox);
    check(!home.includes("chest pain"), `B's Home shows A's transcript: ${home}`);
    check(await page.isDisabled(copyButton), "Copy transcript is enabled for B without a transcript of B's");
    const notices = await page.locator(".notice").allTextContents();
    check(!notices.some((n) => n.includes(KEPT_LOCALLY) || n.includes("microphone stopped")), `B's banner shows A's error: ${notices}`);

    // 4. B's own recording: its transcript and error show; the core cancelling the operation empties both.
    const second = await startRecording(page, SECOND.uid);
    bridge.emit("workspace-transcript", { context: second, data: { id: "second-visit", transcript: SECOND_WORDS } });
    await page.waitForSelector(`.notice >> text=${KEPT_LOCALLY}`);
    await page.waitForSelector(`${copyButton}:not([disabled])`);
    bridge.emit("operation-cancelled", null);
    await page.waitForSelector(`${copyButton}[disabled]`);
    await page.waitForSelector(`.notice >> text=${KEPT_LOCALLY}`, { state: "detached" });
    check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
  },
  {
    memoryCloud: true,
    doubleArgs: ["--user", `${SECOND.email}:${SECOND.password}:${SECOND.uid}`],
    beforeStart: withModel,
  },
);
