// A labelled form field with its hint and an optional marker ("Optional").

import type { ReactNode } from "react";

export interface FieldProps {
  label: string;
  marker?: string;
  hint?: ReactNode;
  children: ReactNode;
  className?: string;
}

export function Field({ label, marker, hint, children, className }: FieldProps) {
  return (
    <label className={`field${className ? ` ${className}` : ""}`}>
      <span className="field-label">
        {label}
        {marker && <span className="field-marker">{marker}</span>}
      </span>
      {children}
      {hint && <span className="field-hint">{hint}</span>}
    </label>
  );
}
