// @vitest-environment node
// The note pipeline's diagnostic log lines: each step says what it does at its level, and no line
// carries the words of the transcript or of the generated note (only lengths, ids and names).
import { describe, expect, it } from "vitest";
import { MemoryDatabase } from "../cloud/database/memory";
import { webResponse, type WebResponse } from "../cloud/web_fetch";
import { createLocalAiClient } from "./local_ai";
import { createScribeProcessor, type PipelineDeps, type TranscriptEvent } from "./pipeline";
import type { Template } from "./templates";

const TRANSCRIPT = "Quixotic zebra reports xylophone pain.\n\nMarmalade fever since Tuesday.";
const NOTE = "## Plan\n\nJuniper balsam tincture twice daily.";
const SECRET_WORDS = ["Quixotic", "zebra", "xylophone", "Marmalade", "Tuesday", "Juniper", "balsam", "tincture"];

type Level = "info" | "warn" | "error";
type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

const named = (id: string, name: string): Template => ({ id, name, content: `Write a ${name}.` }) as Template;

function run(options: {
  settings?: Record<string, unknown>;
  answers?: Answers;
  web?: () => Promise<WebResponse>;
  userPrompts?: Template[];
  db?: (db: MemoryDatabase) => void;
  now?: () => Date;
} = {}) {
  const settings: Record<string, unknown> = {
    ai_scribe_enabled: true,
    ai_scribe_default_template: "SOAP Note (Standard)",
    privacy_mode_enabled: false,
    rich_text_enabled: true,
    ...options.settings,
  };
  const answers: Answers = {
    validate_operation_context: () => true,
    get_settings: () => settings,
    get_current_user: () => "u1",
    paste_markdown_as_rtf: () => "pasted_verified",
    paste_markdown_as_plain: () => "paste_sent_unverified",
    normalize_generated_content: (a) => a.content,
    is_privacy_mode_available: () => false,
    add_local_scribe: () => ({ id: 3 }),
    ...options.answers,
  };
  const lines: [Level, string][] = [];
  const db = new MemoryDatabase();
  options.db?.(db);
  const invoke = (async (command: string, args: Record<string, unknown> = {}) => answers[command]?.(args) ?? null) as PipelineDeps["invoke"];
  const processor = createScribeProcessor({
    invoke,
    getSetting: (key) => settings[key],
    templates: () => ({
      userPrompts: options.userPrompts ?? [],
      defaultPrompts: [named("soap", "SOAP Note (Standard)")],
      publicPrompts: [],
    }),
    chosenTemplateId: () => null,
    currentUid: () => "u1",
    db: () => db,
    webFetch: options.web ?? (async () => webResponse(200, NOTE)),
    generateUrl: "https://app.example/api/chat/generate?mode=NORMAL",
    localAi: createLocalAiClient(invoke),
    log: (level, message) => void lines.push([level, message]),
    announceSavedNote: () => undefined,
    upsertOptimistic: () => undefined,
    localDateTime: () => "1/2/2026, 10:00",
    now: options.now,
    cloudWriteTimeoutMs: 50,
  });
  return { processor, lines };
}

const event = (id: string, privacyModeEnabled = false): TranscriptEvent => ({
  id,
  transcript: TRANSCRIPT,
  context: { operationId: "op-1", userId: "u1", userGeneration: 1, recordingGeneration: 1, privacyModeEnabled },
});

// Each expected line at its level, in the order given (other lines may come between).
function expectLinesInOrder(lines: [Level, string][], expected: [Level, string | RegExp][]) {
  let at = 0;
  for (const [level, text] of expected) {
    const found = lines.findIndex(([l, m], i) => i >= at && l === level && (typeof text === "string" ? m === text : text.test(m)));
    expect(found, `${level} ${text} after line ${at} of\n${lines.map(([l, m]) => `${l} ${m}`).join("\n")}`).toBeGreaterThanOrEqual(0);
    at = found + 1;
  }
}

function expectNoNoteText(lines: [Level, string][]) {
  for (const [, message] of lines) {
    for (const word of SECRET_WORDS) expect(message, `log line "${message}"`).not.toContain(word);
  }
}

// The note document disappears between its creation and the append.
const deleteConversations = (db: MemoryDatabase) => {
  db.updateDoc = async () => {
    throw new Error("Conversation gone");
  };
};

describe("note pipeline log lines", () => {
  it("tells each step of a cloud note for a dictation, with lengths and ids only", async () => {
    const t = run();
    expect(await t.processor.processTranscript(event("e1"))).toEqual({ success: true });
    const convo = /^✅ Created scribe conversation: ([0-9a-f-]{36})$/;
    expectLinesInOrder(t.lines, [
      ["info", "Processing traditional event e1"],
      ["info", "🚀 Starting transcript processing..."],
      ["info", `Processing transcript: len=${TRANSCRIPT.length}`],
      ["info", 'AI Scribe settings: enabled=true, template="SOAP Note (Standard)"'],
      ["info", "Privacy Mode: OFF - using cloud API"],
      ["info", "Available templates: 1 found"],
      ["info", "Sample template names: [SOAP Note (Standard)]"],
      ["info", "Using template: SOAP Note (Standard) (id: soap)"],
      ["info", "Creating Firestore conversation with template: SOAP Note (Standard)"],
      ["info", convo],
      ["info", /^🚀 Starting generation process for conversation: [0-9a-f-]{36}$/],
      ["info", /^🔗 Calling Quillharbor API: convo=[0-9a-f-]{36}, prompt=soap$/],
      ["info", "📝 Transcript chunks: 2 lines"],
      ["info", "✅ Quillharbor API responded with status 200"],
      ["info", `📄 Generated content received: ${NOTE.length} characters`],
      ["info", "📋 Attempting to insert content (rich_text=true)..."],
      ["info", "📋 Using RTF insertion (formatted for EHRs)"],
      ["info", "📋 Content inserted"],
      ["info", "💾 Saving encrypted content to Firestore..."],
      ["info", /^🔐 Successfully saved encrypted messages to conversation [0-9a-f-]{36}$/],
      ["info", /^✅ Content saved successfully to conversation [0-9a-f-]{36}$/],
      ["info", `🎉 Generation completed: ${NOTE.length} chars`],
      ["info", "🎉 Scribe processing completed successfully"],
      ["info", "🔄 Processing state reset"],
    ]);
    // One conversation id runs through the lines.
    const id = t.lines.map(([, m]) => convo.exec(m)?.[1]).find(Boolean);
    expect(t.lines.filter(([, m]) => id && m.includes(id))).toHaveLength(5);
    expectNoNoteText(t.lines);
  });

  it.each<[string, Parameters<typeof run>[0], string, [Level, string | RegExp][]]>([
    ["a streaming event", {}, "streaming-7", [["info", "Processing streaming event streaming-7"]]],
    [
      "AI scribe switched off",
      { settings: { ai_scribe_enabled: false } },
      "e1",
      [
        ["info", 'AI Scribe settings: enabled=false, template="SOAP Note (Standard)"'],
        ["info", "AI Scribe disabled; saving transcript without generation"],
        ["info", "🔄 Processing state reset"],
      ],
    ],
    ["no template chosen", { settings: { ai_scribe_default_template: "" } }, "e1", [["warn", "AI Scribe enabled but no default template set"]]],
    [
      "many templates",
      { userPrompts: ["A", "B", "", "C", "D", "E", "F"].map((n, i) => named(`t${i}`, n)) },
      "e1",
      [
        ["info", "Available templates: 8 found"],
        ["info", "Sample template names: [A, B, C, D, E] ...and 2 more"],
      ],
    ],
    [
      "plain text insertion into a field that takes no paste",
      { settings: { rich_text_enabled: false }, answers: { paste_markdown_as_plain: () => "clipboard_ready" } },
      "e1",
      [
        ["info", "📋 Attempting to insert content (rich_text=false)..."],
        ["info", "📋 Using plain text insertion (markdown stripped)"],
        ["info", "📋 Your note is ready — select your text field and insert it."],
      ],
    ],
    [
      "a refused rich paste",
      {
        answers: {
          paste_markdown_as_rtf: () => {
            throw "The target window is gone";
          },
        },
      },
      "e1",
      [
        ["error", "❌ Failed to insert content: The target window is gone"],
        ["info", "📋 Fallback: Insertion requested in the target window"],
      ],
    ],
    [
      "a paste answer that is no known outcome",
      { answers: { paste_markdown_as_rtf: () => NOTE } },
      "e1",
      [["info", "📋 Insertion outcome unknown"]],
    ],
    [
      "an empty answer of the web API",
      { web: async () => webResponse(200, "  \n") },
      "e1",
      [
        ["error", "❌ Stream processing failed: No content"],
        ["error", "❌ Generation failed: No generated content"],
        ["info", "🔄 Processing state reset"],
      ],
    ],
    [
      "an unreachable web API",
      {
        web: async () => {
          throw new Error("connection refused");
        },
      },
      "e1",
      [
        ["error", "Error calling Quillharbor generation: connection refused"],
        ["error", "❌ Generation failed: connection refused"],
      ],
    ],
    [
      "a note document deleted before the append",
      { db: deleteConversations },
      "e1",
      [
        ["info", "💾 Saving encrypted content to Firestore..."],
        ["error", "Failed to save generated content: Conversation gone"],
        ["warn", "⚠️ Failed to save generated content (insertion already attempted): Conversation gone"],
        ["info", `🎉 Generation completed: ${NOTE.length} chars`],
      ],
    ],
  ])("for %s", async (_, options, id, expected) => {
    const t = run(options);
    await t.processor.processTranscript(event(id));
    expectLinesInOrder(t.lines, expected);
    expectNoNoteText(t.lines);
  });

  it.each<[string, Answers, string]>([
    ["unavailable", { is_privacy_mode_available: () => false }, "Privacy Mode is unavailable; refusing cloud fallback"],
    [
      "unknown",
      {
        is_privacy_mode_available: () => {
          throw "no answer";
        },
      },
      "Could not check Privacy Mode availability; refusing cloud fallback",
    ],
  ])("refuses the cloud in privacy mode with local AI %s", async (_, answers, line) => {
    const t = run({ settings: { privacy_mode_enabled: true }, answers });
    await t.processor.processTranscript(event("e1", true));
    expectLinesInOrder(t.lines, [
      ["info", "Privacy Mode: ON - using local AI"],
      ["error", line],
      ["info", "🔄 Processing state reset"],
    ]);
    expectNoNoteText(t.lines);
  });

  it("says why a second transcript is refused while one is made and right after", async () => {
    let release!: () => void;
    // The clock stands still: the next transcript comes the moment the first note is done.
    const t = run({ web: () => new Promise((r) => (release = () => r(webResponse(200, NOTE)))), now: () => new Date(1_000_000) });
    const first = t.processor.processTranscript(event("e1"));
    await expect.poll(() => t.lines.some(([, m]) => m.startsWith("🔗 Calling")), { timeout: 10000 }).toBe(true);
    await t.processor.processTranscript(event("e2"));
    expectLinesInOrder(t.lines, [
      ["warn", "Processing already in progress, rejecting new transcript"],
      ["warn", "Processing already in progress"],
    ]);
    release();
    expect(await first).toEqual({ success: true });
    await t.processor.processTranscript(event("e3"));
    expectLinesInOrder(t.lines, [
      ["warn", "Processing cooldown active (500ms remaining)"],
      ["warn", "Processing cooldown active"],
    ]);
    expectNoNoteText(t.lines);
  });
});
