// The pieces the keychain, known-hosts and snippets pages share: a heading
// with its count and actions, a search box that Escape empties, filter
// chips, a table whose rows work from the keyboard, and a details pane.

import { Search, X } from "lucide-react";
import { useRef, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import "./listPage.css";

export function PageHeading({
  title,
  count,
  intro,
  actions,
}: {
  title: string;
  count?: string;
  intro: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <header className="page-head list-page-head">
      <div className="list-page-titles">
        <h1>
          {title}
          {count !== undefined && (
            <span className="list-page-count" data-testid="page-count">
              {count}
            </span>
          )}
        </h1>
        <p className="list-page-intro">{intro}</p>
      </div>
      {actions && <div className="list-page-actions">{actions}</div>}
    </header>
  );
}

export function SearchField({
  value,
  onChange,
  placeholder,
  label,
  testId,
}: {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  label?: string;
  testId?: string;
}) {
  const input = useRef<HTMLInputElement>(null);
  const onKeyDown = (ev: KeyboardEvent<HTMLInputElement>) => {
    if (ev.key === "Escape" && value !== "") {
      ev.preventDefault();
      ev.stopPropagation();
      onChange("");
    }
  };
  return (
    <div className="list-search">
      <Search size={15} strokeWidth={1.75} aria-hidden="true" className="list-search-icon" />
      <input
        ref={input}
        type="text"
        spellCheck={false}
        autoComplete="off"
        aria-label={label ?? placeholder}
        placeholder={placeholder}
        value={value}
        data-testid={testId}
        onChange={(ev) => onChange(ev.target.value)}
        onKeyDown={onKeyDown}
      />
      {value !== "" && (
        <button
          type="button"
          className="list-search-clear"
          aria-label="Clear search"
          title="Clear search"
          onClick={() => {
            onChange("");
            input.current?.focus();
          }}
        >
          <X size={14} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}

export interface Chip<T extends string> {
  id: T;
  label: string;
  count: number;
}

export function ChipRow<T extends string>({
  chips,
  value,
  onChange,
  label,
}: {
  chips: readonly Chip<T>[];
  value: T;
  onChange: (id: T) => void;
  label: string;
}) {
  return (
    <div className="chip-row" role="radiogroup" aria-label={label}>
      {chips.map((c) => (
        <button
          key={c.id}
          type="button"
          role="radio"
          aria-checked={c.id === value}
          className="chip"
          data-testid={`chip-${c.id}`}
          onClick={() => onChange(c.id)}
        >
          {c.label}
          <span className="chip-count">{c.count}</span>
        </button>
      ))}
    </div>
  );
}

/** Row handlers: click selects, double-click or Enter opens, the arrows move, the menu key opens the menu. */
export function rowProps({
  selected,
  onSelect,
  onOpen,
  onMenu,
  testId,
}: {
  selected: boolean;
  onSelect: () => void;
  onOpen?: () => void;
  onMenu: (at: { x: number; y: number }, row: HTMLElement) => void;
  testId: string;
}) {
  return {
    tabIndex: 0,
    "aria-selected": selected,
    "data-testid": testId,
    className: `list-row${selected ? " is-selected" : ""}`,
    onClick: (ev: MouseEvent<HTMLElement>) => {
      ev.stopPropagation();
      onSelect();
    },
    onDoubleClick: () => onOpen?.(),
    onContextMenu: (ev: MouseEvent<HTMLElement>) => {
      ev.preventDefault();
      ev.stopPropagation();
      onSelect();
      onMenu({ x: ev.clientX, y: ev.clientY }, ev.currentTarget);
    },
    onKeyDown: (ev: KeyboardEvent<HTMLElement>) => {
      const row = ev.currentTarget;
      if (ev.key === "Enter") {
        ev.preventDefault();
        if (onOpen) onOpen();
        else onSelect();
      } else if (ev.key === " ") {
        ev.preventDefault();
        onSelect();
      } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
        ev.preventDefault();
        const next = ev.key === "ArrowDown" ? row.nextElementSibling : row.previousElementSibling;
        (next as HTMLElement | null)?.focus();
      } else if (ev.key === "ContextMenu" || (ev.key === "F10" && ev.shiftKey)) {
        ev.preventDefault();
        onSelect();
        const r = row.getBoundingClientRect();
        onMenu({ x: r.left + 24, y: r.bottom }, row);
      }
    },
  };
}

export function DetailsPane({
  title,
  subtitle,
  onClose,
  headerAction,
  footer,
  children,
  testId,
}: {
  title: string;
  subtitle?: ReactNode;
  onClose: () => void;
  headerAction?: ReactNode;
  footer?: ReactNode;
  children: ReactNode;
  testId?: string;
}) {
  return (
    <aside className="details-pane" aria-label={title} data-testid={testId} onClick={(ev) => ev.stopPropagation()}>
      <header className="details-head">
        <div className="details-titles">
          <h2>{title}</h2>
          {subtitle && <p className="details-subtitle">{subtitle}</p>}
        </div>
        {headerAction}
        <button type="button" className="icon-btn" aria-label="Close details" title="Close details" onClick={onClose}>
          <X size={16} strokeWidth={1.75} aria-hidden="true" />
        </button>
      </header>
      <div className="details-body">{children}</div>
      {footer && <footer className="details-foot">{footer}</footer>}
    </aside>
  );
}

export function DetailsSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="details-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

/** A label and its value in a details section. */
export function DetailsRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="details-row">
      <dt>{label}</dt>
      <dd>{children}</dd>
    </div>
  );
}

/** A failed load or action, above the list. */
export function ProblemLine({ text, testId = "page-error" }: { text: string | null; testId?: string }) {
  if (!text) return null;
  return (
    <p className="error list-problem" role="alert" data-testid={testId}>
      {text}
    </p>
  );
}
