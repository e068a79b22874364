// Note text (from the cloud, a generation or this device) shown as HTML: Markdown converted, then
// passed through the HTML sanitiser, so no script, event handler or script address survives.
import DOMPurify from "dompurify";
import { marked } from "marked";

const SAFE_URL = /^(?:https?:|mailto:|#)/i;

let hooked = false;
function purifier() {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      // Only plain web and mail links stay; any other address (javascript:, data:, vbscript:,
      // relative paths into the application) is removed.
      for (const attr of ["href", "src", "xlink:href", "action", "formaction"]) {
        const value = node.getAttribute?.(attr);
        if (value !== null && value !== undefined && !SAFE_URL.test(value.trim())) node.removeAttribute(attr);
      }
      if (node.tagName === "A" && node.hasAttribute("href")) {
        node.setAttribute("rel", "noopener noreferrer");
        node.setAttribute("target", "_blank");
      }
    });
  }
  return DOMPurify;
}

export function noteHtml(markdown: string): string {
  const html = marked.parse(markdown ?? "", { async: false, gfm: true }) as string;
  return purifier().sanitize(html, {
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed", "img", "svg", "math"],
    FORBID_ATTR: ["style"],
  });
}
