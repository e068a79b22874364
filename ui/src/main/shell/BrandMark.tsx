import logo from "../../assets/quillharbor-mark.png";

// The product logo and, unless compact, the wordmark "quillharbor".
export function BrandMark({ compact = false }: { compact?: boolean }) {
  return (
    <div className={compact ? "brand-mark compact" : "brand-mark"}>
      <img src={logo} alt="Quillharbor" width={38} height={38} />
      {!compact && (
        <span className="wordmark" aria-hidden="true">
          quillharbor
        </span>
      )}
    </div>
  );
}
