// A modal dialog: a titled box over the page that keeps the keyboard inside it,
// closes on Escape, and gives the focus back to where it came from.

import { useEffect, useId, useRef, type FormEvent, type ReactNode } from "react";

export interface DialogProps {
  title: string;
  subtitle?: ReactNode;
  onClose: () => void;
  /** With `onSubmit` the dialog is a form: Enter in a field submits it. */
  onSubmit?: () => void;
  children: ReactNode;
  actions: ReactNode;
  testId?: string;
  wide?: boolean;
}

const focusable = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function Dialog({ title, subtitle, onClose, onSubmit, children, actions, testId, wide }: DialogProps) {
  const titleId = useId();
  const box = useRef<HTMLDivElement & HTMLFormElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus]") ?? box.current?.querySelector<HTMLElement>(focusable);
    first?.focus();
    return () => before?.focus?.();
  }, []);

  const onKeyDown = (ev: React.KeyboardEvent) => {
    if (ev.key === "Escape") {
      ev.stopPropagation();
      closeRef.current();
      return;
    }
    if (ev.key !== "Tab" || !box.current) return;
    // Keep Tab inside the dialog.
    const items = Array.from(box.current.querySelectorAll<HTMLElement>(focusable));
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (ev.shiftKey && document.activeElement === first) {
      ev.preventDefault();
      last.focus();
    } else if (!ev.shiftKey && document.activeElement === last) {
      ev.preventDefault();
      first.focus();
    }
  };

  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    onSubmit?.();
  };

  const body = (
    <>
      <header className="dialog-head">
        <h2 id={titleId}>{title}</h2>
        {subtitle && <p className="dialog-subtitle">{subtitle}</p>}
      </header>
      <div className="dialog-body">{children}</div>
      <footer className="dialog-actions">{actions}</footer>
    </>
  );

  return (
    <div className="dialog-backdrop" onMouseDown={(ev) => ev.target === ev.currentTarget && onClose()}>
      {onSubmit ? (
        <form
          ref={box}
          role="dialog"
          aria-modal="true"
          aria-labelledby={titleId}
          className={`dialog${wide ? " dialog-wide" : ""}`}
          data-testid={testId}
          onKeyDown={onKeyDown}
          onSubmit={submit}
        >
          {body}
        </form>
      ) : (
        <div
          ref={box}
          role="dialog"
          aria-modal="true"
          aria-labelledby={titleId}
          className={`dialog${wide ? " dialog-wide" : ""}`}
          data-testid={testId}
          onKeyDown={onKeyDown}
        >
          {body}
        </div>
      )}
    </div>
  );
}
