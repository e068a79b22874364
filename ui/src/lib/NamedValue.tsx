// The content of a control that shows a value (a drop-down's choice, a shortcut): its purpose is
// read out first and the value after it, so a screen reader hears both. The purpose is hidden on
// screen; the caller gives the control `aria-labelledby={ids}`.
import { useId } from "react";

export function useNamedValue(purpose: string | undefined) {
  const purposeId = useId();
  const valueId = useId();
  return {
    labelledBy: purpose ? `${purposeId} ${valueId}` : undefined,
    purpose: purpose ? (
      <span id={purposeId} className="visually-hidden">
        {purpose}
      </span>
    ) : null,
    valueId,
  };
}
