// The settings controls: a settings line with its description, a titled group of lines, an on/off
// switch, a searchable drop-down list and a reset button.
import { Check, ChevronDown } from "lucide-react";
import { createContext, useContext, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useNamedValue } from "../lib/NamedValue";
import { placeMenu, rankOptions, type MenuOption, type MenuPlacement } from "./rules";

export type DescriptionMode = "inline" | "tooltip";

// The row a drop-down sits in names it (its title) and describes it (its inline description).
const RowLabel = createContext<{ title: string; descriptionId?: string } | null>(null);

function InfoTip({ title, description }: { title: string; description: string }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const press = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    window.addEventListener("mousedown", press);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", press);
      window.removeEventListener("keydown", key);
    };
  }, [open]);
  return (
    <span className="info-tip" ref={ref} onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <button type="button" className="icon-button small" aria-label={`About ${title}`} onClick={() => setOpen((o) => !o)} onBlur={() => setOpen(false)}>
        ⓘ
      </button>
      {open && (
        <span role="tooltip" className="tooltip">
          {description}
        </span>
      )}
    </span>
  );
}

export function SettingRow({
  title,
  description,
  descriptionMode = "inline",
  grouped = true,
  layout = "horizontal",
  disabled = false,
  children,
}: {
  title: string;
  description?: ReactNode;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  children?: ReactNode;
}) {
  const descriptionId = useId();
  const inline = descriptionMode === "inline" && description;
  return (
    <div className={`setting-row ${layout}${grouped ? "" : " standalone"}${disabled ? " dimmed" : ""}`} data-row={title}>
      <div className="setting-text">
        <h3>
          {title}
          {descriptionMode === "tooltip" && typeof description === "string" && <InfoTip title={title} description={description} />}
        </h3>
        {inline && (
          <p className="setting-description" id={descriptionId}>
            {description}
          </p>
        )}
      </div>
      <div className="setting-control">
        <RowLabel.Provider value={{ title, descriptionId: inline ? descriptionId : undefined }}>{children}</RowLabel.Provider>
      </div>
    </div>
  );
}

export function SettingsGroup({ title, description, children }: { title?: string; description?: string; children: ReactNode }) {
  return (
    <section className="settings-group">
      {(title || description) && (
        <header>
          {title && <h2>{title}</h2>}
          {description && <p>{description}</p>}
        </header>
      )}
      <div className="settings-group-surface">{children}</div>
    </section>
  );
}

export function Spinner({ label }: { label?: string }) {
  return <span className="spinner" role={label ? "status" : undefined} aria-label={label} />;
}

export function SettingToggle({
  checked,
  onChange,
  disabled = false,
  isUpdating = false,
  label,
  description,
  descriptionMode = "inline",
  grouped = true,
}: {
  checked: boolean;
  onChange: (value: boolean) => void;
  disabled?: boolean;
  isUpdating?: boolean;
  label: string;
  description?: string;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
}) {
  return (
    <SettingRow title={label} description={description} descriptionMode={descriptionMode} grouped={grouped}>
      <label className="qh-switch">
        <input
          type="checkbox"
          role="switch"
          aria-label={label}
          aria-busy={isUpdating || undefined}
          checked={checked}
          disabled={disabled || isUpdating}
          onChange={(e) => onChange(e.target.checked)}
        />
        <span className="qh-switch-track">
          <span className="qh-switch-thumb">{isUpdating && <Spinner />}</span>
        </span>
      </label>
    </SettingRow>
  );
}

export function ResetButton({ onClick, disabled = false }: { onClick: () => void; disabled?: boolean }) {
  return (
    <button type="button" className="icon-button reset-button" aria-label="Reset to default" title="Reset to default" disabled={disabled} onClick={onClick}>
      ↺
    </button>
  );
}

export function SelectMenu({
  options,
  selectedValue,
  onSelect,
  placeholder = "Select an option...",
  disabled = false,
  onRefresh,
  searchable = false,
  wrapLabels = false,
  label,
  variant = "default",
}: {
  options: MenuOption[];
  selectedValue: string | null;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onRefresh?: () => void;
  searchable?: boolean;
  wrapLabels?: boolean;
  label?: string;
  variant?: "default" | "template";
}) {
  const row = useContext(RowLabel);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [placement, setPlacement] = useState<MenuPlacement | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  const listId = useId();
  const name = label ?? row?.title;
  const named = useNamedValue(name);
  const selected = options.find((o) => o.value === selectedValue);
  const shown = rankOptions(options, searchable ? search : "");

  const close = (refocus: boolean) => {
    setOpen(false);
    setSearch("");
    if (refocus) trigger.current?.focus();
  };
  const openMenu = () => {
    if (disabled) return;
    onRefresh?.();
    setOpen(true);
  };

  useEffect(() => {
    if (disabled && open) close(false);
  }, [disabled, open]);

  const place = () => {
    if (!trigger.current) return;
    const r = trigger.current.getBoundingClientRect();
    setPlacement(placeMenu({ top: r.top, bottom: r.bottom, left: r.left, width: r.width }, window.innerWidth, window.innerHeight, variant === "template"));
  };

  useLayoutEffect(() => {
    if (!open || !trigger.current) return;
    place();
    if (searchable) searchBox.current?.focus();
    else (menu.current?.querySelector<HTMLElement>("[aria-selected=true]") ?? menu.current?.querySelector<HTMLElement>("[role=option]"))?.focus();
  }, [open]);

  // The open list is fixed to the window: it moves with its button when the window changes size or
  // the page under it scrolls.
  useEffect(() => {
    if (!open) return;
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const press = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!trigger.current?.contains(t) && !menu.current?.contains(t)) close(false);
    };
    window.addEventListener("mousedown", press);
    return () => window.removeEventListener("mousedown", press);
  }, [open]);

  const optionButtons = () => [...(menu.current?.querySelectorAll<HTMLElement>("[role=option]") ?? [])];
  const onKey = (e: React.KeyboardEvent) => {
    if (!open) {
      if (["ArrowDown", "ArrowUp", "Home", "End"].includes(e.key)) {
        e.preventDefault();
        openMenu();
      }
      return;
    }
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      // Escape closes the open list only, not a dialog the list sits in.
      if (e.key === "Escape") e.stopPropagation();
      close(true);
      return;
    }
    const inSearch = e.target === searchBox.current;
    if (inSearch && (e.key === "Home" || e.key === "End")) return;
    const buttons = optionButtons();
    if (!buttons.length) return;
    const at = buttons.indexOf(document.activeElement as HTMLElement);
    let next = -1;
    if (e.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % buttons.length;
    else if (e.key === "ArrowUp") next = at < 0 ? buttons.length - 1 : (at - 1 + buttons.length) % buttons.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = buttons.length - 1;
    if (next >= 0) {
      e.preventDefault();
      buttons[next].focus();
    }
  };

  return (
    <div className={`qh-select-wrap ${variant}`} onKeyDown={onKey}>
      <button
        type="button"
        ref={trigger}
        className="qh-select"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-labelledby={named.labelledBy}
        aria-describedby={row?.descriptionId}
        disabled={disabled}
        onClick={() => (open ? close(false) : openMenu())}
      >
        {named.purpose}
        <span id={named.valueId} className={selected ? "qh-select-value" : "qh-select-placeholder"}>
          {selected?.label ?? placeholder}
        </span>
        <ChevronDown className="qh-select-chevron" size={14} aria-hidden="true" />
      </button>
      {open && (
        <div
          ref={menu}
          className="qh-select-menu"
          style={
            placement
              ? { position: "fixed", left: placement.left, width: placement.width, maxHeight: placement.maxHeight, top: placement.top, bottom: placement.bottom }
              : { position: "fixed", visibility: "hidden" }
          }
        >
          {searchable && (
            <input
              ref={searchBox}
              className="qh-select-search"
              type="search"
              aria-label={`Search ${name ?? "options"}`}
              placeholder={variant === "template" ? "Search templates…" : "Search…"}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          )}
          {shown.length === 0 ? (
            <p className="qh-select-empty" role="status">
              {search.trim() ? `No matches for “${search}”` : "No options available"}
            </p>
          ) : (
            <div role="listbox" id={listId} aria-label={name}>
              {shown.map((o) => (
                <button
                  key={o.id ?? o.value}
                  type="button"
                  role="option"
                  aria-selected={o.value === selectedValue}
                  title={o.label}
                  className={wrapLabels ? "qh-option wrap" : "qh-option"}
                  onClick={() => {
                    onSelect(o.value);
                    close(true);
                  }}
                >
                  <span className="qh-option-label">{o.label}</span>
                  {o.value === selectedValue ? (
                    <Check className="qh-option-check" size={14} aria-hidden="true" />
                  ) : (
                    o.group === "user" && (
                      <span className="qh-option-dot" title="Your template">
                        •
                      </span>
                    )
                  )}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
