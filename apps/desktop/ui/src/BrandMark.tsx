// The product's two-letter monogram.
export function BrandMark({ small = false }: { small?: boolean }) {
  return <div className={small ? 'brand-mark small' : 'brand-mark'}>QA</div>;
}
