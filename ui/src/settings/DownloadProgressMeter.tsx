// Progress of one or several downloads (speech models, the offline model, an update).
export interface ProgressEntry {
  id: string;
  percentage: number;
  label?: string;
  speed?: number;
}

const SIZES = { small: [64, 4], medium: [80, 6], large: [96, 8] } as const;

function clamp(p: number): number {
  return Math.min(100, Math.max(0, Number.isFinite(p) ? p : 0));
}

function Bar({ percentage, width, height, title }: { percentage: number; width: number; height: number; title?: string }) {
  return (
    <span
      className="progress-track"
      title={title}
      style={{ display: "inline-block", width, height, borderRadius: height, background: "rgba(255,255,255,0.12)" }}
    >
      <span
        className="progress-bar"
        style={{
          display: "block",
          width: `${clamp(percentage)}%`,
          height: "100%",
          borderRadius: height,
          background: "var(--brand, #6d5dfc)",
        }}
      />
    </span>
  );
}

export function DownloadProgressMeter({
  entries,
  size = "medium",
  showSpeed = false,
  showLabel = false,
}: {
  entries: ProgressEntry[];
  size?: keyof typeof SIZES;
  showSpeed?: boolean;
  showLabel?: boolean;
}) {
  if (entries.length === 0) return null;
  const [width, height] = SIZES[size];
  if (entries.length === 1) {
    const [entry] = entries;
    const speed = entry.speed !== undefined && entry.speed > 0 ? `${entry.speed.toFixed(1)}MB/s` : "Downloading...";
    return (
      <span className="download-progress">
        <Bar percentage={entry.percentage} width={width} height={height} />
        {showLabel && entry.label && <span className="download-label">{entry.label}</span>}
        {showSpeed && <span className="download-speed">{speed}</span>}
      </span>
    );
  }
  return (
    <span className="download-progress">
      {entries.map((e) => (
        <Bar
          key={e.id}
          percentage={e.percentage}
          width={width / 2}
          height={height}
          title={e.label ?? `${clamp(e.percentage)}%`}
        />
      ))}
      <span className="download-label">{entries.length} downloading...</span>
    </span>
  );
}
