// The compact microphone menu: a trigger that shows the input in use and a list of the inputs the
// core reports, drawn over the page next to the trigger.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Check, ChevronDown, Mic } from "lucide-react";
import { invoke } from "../lib/bridge";
import { useNamedValue } from "../lib/NamedValue";
import { withTimeout } from "../lib/with_timeout";
import { isVisitActive, type CompanionSnapshot } from "../stores/companion_store";
import {
  chosenMicrophone,
  listEntries,
  listPlacement,
  triggerDisabled,
  triggerText,
  triggerTooltip,
  type MenuInputs,
  type MicrophoneDevice,
  type Placement,
} from "./microphone";

export const MICROPHONE_LIST_TIMEOUT_MS = 5000;

export function MicrophoneMenu({
  snapshot,
  disabled,
  onSelect,
  send,
}: {
  snapshot: CompanionSnapshot | null;
  disabled: boolean;
  onSelect?: (value: string) => void;
  // The companion mirror's sender, used when no select handler is given.
  send?: (command: string, args: Record<string, unknown>) => Promise<boolean>;
}) {
  const named = useNamedValue("Microphone input");
  const [devices, setDevices] = useState<MicrophoneDevice[]>([]);
  const [loading, setLoading] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const request = useRef(0);
  const mounted = useRef(true);
  const loadingRef = useRef(false);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    const mine = ++request.current;
    loadingRef.current = true;
    setLoading(true);
    try {
      const list = await withTimeout(invoke<MicrophoneDevice[]>("get_available_microphones"), MICROPHONE_LIST_TIMEOUT_MS, "timed out");
      if (!mounted.current || mine !== request.current) return;
      setDevices(Array.isArray(list) ? list : []);
      setLoadFailed(false);
    } catch {
      if (!mounted.current || mine !== request.current) return;
      setLoadFailed(true);
    } finally {
      if (mounted.current && mine === request.current) {
        loadingRef.current = false;
        setLoading(false);
      }
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  useEffect(() => {
    if (disabled) return;
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [disabled, load]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const inputs: MenuInputs = {
    chosen: chosenMicrophone(snapshot?.settings?.selected_microphone),
    devices,
    loadFailed,
    loading,
    visitActive: isVisitActive(snapshot),
    activeMicrophone: snapshot?.activeMicrophone ?? null,
    setting: snapshot?.settings?.selected_microphone,
    disabled,
    hasSnapshot: Boolean(snapshot),
  };

  const place = useCallback(() => {
    const t = triggerRef.current?.getBoundingClientRect();
    if (t) setPlacement(listPlacement(t, window.innerWidth, window.innerHeight));
  }, []);

  useLayoutEffect(() => {
    if (!open) return;
    place();
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node;
      if (triggerRef.current?.contains(target) || listRef.current?.contains(target)) return;
      setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      triggerRef.current?.focus();
    };
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [open, place]);

  const choose = (value: string) => {
    setOpen(false);
    triggerRef.current?.focus();
    if (onSelect) onSelect(value);
    else void send?.("set_selected_microphone", { deviceName: value });
  };

  const shown = triggerText(inputs);
  return (
    <div className="microphone-menu">
      <button
        ref={triggerRef}
        type="button"
        className="microphone-trigger"
        aria-labelledby={named.labelledBy}
        aria-haspopup="listbox"
        aria-expanded={open}
        title={triggerTooltip(inputs)}
        disabled={triggerDisabled(inputs)}
        onClick={() => {
          const next = !open;
          setOpen(next);
          if (next && !loadingRef.current) void load();
        }}
      >
        {named.purpose}
        <Mic className="microphone-icon" size={13} aria-hidden="true" />
        <span id={named.valueId} className="microphone-text">
          {shown}
        </span>
        <ChevronDown className="microphone-chevron" size={13} aria-hidden="true" />
      </button>
      {open && (
        <div
          ref={listRef}
          className={placement?.upwards ? "microphone-list upwards" : "microphone-list"}
          style={
            placement
              ? { top: placement.top, bottom: placement.bottom, left: placement.left, width: placement.width, maxHeight: placement.maxHeight }
              : undefined
          }
        >
          <div role="listbox" aria-label="Microphone input">
            {listEntries(inputs).map(([value, label]) => (
              <button
                key={value}
                type="button"
                role="option"
                aria-selected={value === inputs.chosen}
                onClick={() => choose(value)}
              >
                <span className="check" aria-hidden="true">
                  {value === inputs.chosen && <Check size={12} />}
                </span>
                {label}
              </button>
            ))}
          </div>
          <button type="button" className="microphone-refresh" disabled={loading} onClick={() => void load()}>
            {loading && <span className="spinner" aria-hidden="true" />}
            {loadFailed ? "Retry loading inputs" : "Refresh inputs"}
          </button>
        </div>
      )}
    </div>
  );
}
