import logo from "../../assets/quillharbor-mark.png";

export function BrandMark({ compact = false }: { compact?: boolean }) {
  return (
    <div className="brand-mark">
      <img src={logo} alt="Quillharbor" width={38} height={38} />
      {!compact && <span>quillharbor</span>}
    </div>
  );
}
