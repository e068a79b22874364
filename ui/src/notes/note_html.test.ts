import { describe, expect, it } from "vitest";
import { noteHtml } from "./note_html";

const hostile = [
  "<script>window.hacked = 1</script>",
  '<img src="x" onerror="window.hacked = 1">',
  "[click me](javascript:window.hacked=1)",
  '<a href="JaVaScRiPt:window.hacked=1">link</a>',
  '<a href=" javascript:alert(1)">spaced</a>',
  '<svg onload="window.hacked=1"><circle /></svg>',
  '<iframe src="data:text/html,<script>parent.hacked=1</script>"></iframe>',
  '<div onclick="window.hacked=1" style="background:url(javascript:1)">x</div>',
  '<form action="javascript:1"><button formaction="javascript:1">go</button></form>',
  "<style>body{display:none}</style>",
  '<a href="data:text/html;base64,PHNjcmlwdD4=">data</a>',
];

describe("note HTML", () => {
  it("renders Markdown headings, lists, emphasis and web links", () => {
    const html = noteHtml("## Plan\n\n- **Rest**\n- [Guide](https://example.org/a)");
    expect(html).toContain("<h2>Plan</h2>");
    expect(html).toContain("<strong>Rest</strong>");
    expect(html).toContain('href="https://example.org/a"');
    expect(html).toContain('rel="noopener noreferrer"');
  });

  it.each(hostile)("leaves nothing active of %j", (text) => {
    const host = document.createElement("div");
    host.innerHTML = noteHtml(`# Note\n\n${text}\n\nAfter.`);
    expect(host.querySelectorAll("script, style, iframe, svg, img, form, button, object, embed")).toHaveLength(0);
    for (const el of host.querySelectorAll("*")) {
      for (const attr of el.attributes) {
        expect(attr.name.startsWith("on")).toBe(false);
        expect(attr.name).not.toBe("style");
        expect(/^\s*(javascript|data|vbscript):/i.test(attr.value)).toBe(false);
      }
    }
    expect(host.textContent).toContain("After.");
  });
});
