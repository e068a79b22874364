// The live transcript: confirmed phrases in the normal colour, drafts muted; it follows the end of
// the text unless the user scrolled up or selected text in it.
import { useEffect, useLayoutEffect, useRef } from "react";
import { joinedTranscript, type TranscriptView } from "../stores/companion_store";

const FOLLOW_SLACK_PX = 24;

export function LiveTranscript({
  text,
  view,
  placeholder = "Listening…",
  operationId,
}: {
  text: string;
  view?: TranscriptView | null;
  placeholder?: string;
  operationId?: string | null;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const shown = view ? joinedTranscript(view) : text;
  const empty = !shown;

  useEffect(() => {
    following.current = true;
  }, [operationId]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !following.current) return;
    const selection = typeof window.getSelection === "function" ? window.getSelection() : null;
    if (selection && !selection.isCollapsed && selection.anchorNode && el.contains(selection.anchorNode)) {
      following.current = false;
      return;
    }
    el.scrollTop = el.scrollHeight;
  }, [shown]);

  const onScroll = () => {
    const el = ref.current;
    if (el) following.current = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_SLACK_PX;
  };

  return (
    <div
      ref={ref}
      className={empty ? "live-transcript empty" : "live-transcript"}
      role="region"
      aria-label="Live transcript"
      tabIndex={0}
      onScroll={onScroll}
    >
      {empty ? (
        <span role="status">{placeholder}</span>
      ) : view ? (
        view.segments
          .filter((s) => s.text !== "")
          .map((s, i) => (
            <span key={s.sequence}>
              {i > 0 && " "}
              <span
                className={s.finalized ? "segment confirmed" : "segment draft"}
                data-sequence={s.sequence}
                data-state={s.finalized ? "confirmed" : "draft"}
                title={s.finalized ? undefined : "This phrase may change until the next pause."}
              >
                {s.text}
              </span>
            </span>
          ))
      ) : (
        shown
      )}
    </div>
  );
}
