// The overlay's small marks, drawn as vector shapes so they stay sharp at every display scale.
const box = { width: 14, height: 14, viewBox: "0 0 14 14", "aria-hidden": true } as const;

export const CheckMark = ({ label }: { label?: string }) => (
  <svg {...box} className="mark check-mark" role={label ? "img" : undefined} aria-label={label} aria-hidden={label ? undefined : true}>
    <path d="M3 7.5 6 10.5 11 4" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
  </svg>
);
export const AlertMark = () => (
  <svg {...box} className="mark alert-mark">
    <circle cx="7" cy="7" r="6" fill="currentColor" />
    <path d="M7 3.5v4.5M7 10v.5" stroke="#292929" strokeWidth="1.8" strokeLinecap="round" />
  </svg>
);
export const PauseMark = () => (
  <svg {...box} className="mark pause-mark">
    <rect x="3" y="2.5" width="3" height="9" rx="1" fill="currentColor" />
    <rect x="8" y="2.5" width="3" height="9" rx="1" fill="currentColor" />
  </svg>
);
export const Spinner = () => (
  <svg {...box} className="mark spinner">
    <circle cx="7" cy="7" r="5" fill="none" stroke="currentColor" strokeOpacity="0.3" strokeWidth="2" />
    <path d="M7 2a5 5 0 0 1 5 5" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
  </svg>
);
export const MenuMark = () => (
  <svg {...box} className="mark">
    <circle cx="3" cy="7" r="1.3" fill="currentColor" />
    <circle cx="7" cy="7" r="1.3" fill="currentColor" />
    <circle cx="11" cy="7" r="1.3" fill="currentColor" />
  </svg>
);
export const MinimiseMark = () => (
  <svg {...box} className="mark">
    <path d="M3 7h8" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
  </svg>
);
