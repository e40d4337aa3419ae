// Pop-up menus: context menus at the pointer and menus under a button. The
// arrow keys move between entries, Enter runs one, Escape closes the menu.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Check, type LucideIcon } from "lucide-react";

export interface MenuItem {
  label: string;
  icon?: LucideIcon;
  onSelect?: () => void;
  disabled?: boolean;
  /** Tooltip, for instance why an entry is disabled. */
  title?: string;
  checked?: boolean;
  danger?: boolean;
  testId?: string;
  /** Indented under the heading above it (the vaults of "Move to Vault"). */
  indent?: boolean;
}

export type MenuEntry = MenuItem | "separator" | { heading: string };

export interface MenuProps {
  /** Page coordinates of the menu's top-left corner, or of its bottom-left one with `above`. */
  at: { x: number; y: number; above?: boolean };
  entries: MenuEntry[];
  onClose: () => void;
  minWidth?: number;
  label?: string;
  /** Extra content above the entries (the vault menu's search). */
  header?: ReactNode;
}

export function Menu({ at, entries, onClose, minWidth, label, header }: MenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState(at);

  // Keep the menu inside the window.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const { width, height } = el.getBoundingClientRect();
    const top = at.above ? at.y - height : at.y;
    setPos({
      x: Math.max(4, Math.min(at.x, window.innerWidth - width - 4)),
      y: Math.max(4, Math.min(top, window.innerHeight - height - 4)),
    });
  }, [at.x, at.y, at.above]);

  useEffect(() => {
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus], [role=menuitem]:not([disabled])");
    first?.focus();
    const close = (ev: MouseEvent) => {
      if (!box.current?.contains(ev.target as Node)) onClose();
    };
    const onBlur = () => onClose();
    window.addEventListener("mousedown", close, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("mousedown", close, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [onClose]);

  const onKeyDown = (ev: React.KeyboardEvent) => {
    const items = Array.from(box.current?.querySelectorAll<HTMLElement>("[role^=menuitem]:not([disabled])") ?? []);
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (ev.key === "Escape") {
      ev.stopPropagation();
      onClose();
    } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      const step = ev.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    }
  };

  return (
    <div
      ref={box}
      className="menu"
      role="menu"
      aria-label={label}
      style={{ left: pos.x, top: pos.y, minWidth }}
      onKeyDown={onKeyDown}
      onContextMenu={(ev) => ev.preventDefault()}
    >
      {header}
      {entries.map((entry, i) => {
        if (entry === "separator") return <div key={i} className="menu-sep" role="separator" />;
        if ("heading" in entry) return <div key={i} className="menu-heading">{entry.heading}</div>;
        const Icon = entry.icon;
        return (
          <button
            key={i}
            type="button"
            role={entry.checked === undefined ? "menuitem" : "menuitemradio"}
            aria-checked={entry.checked}
            className={`menu-item${entry.danger ? " menu-danger" : ""}${entry.indent ? " menu-child" : ""}`}
            disabled={entry.disabled || !entry.onSelect}
            title={entry.title}
            data-testid={entry.testId}
            onClick={() => {
              onClose();
              entry.onSelect?.();
            }}
          >
            <span className="menu-icon" aria-hidden="true">
              {entry.checked ? <Check size={15} /> : Icon ? <Icon size={15} strokeWidth={1.75} /> : null}
            </span>
            <span className="menu-label">{entry.label}</span>
          </button>
        );
      })}
    </div>
  );
}

/** State for one menu at a time: where it is and what it holds. */
export function useMenu() {
  const [menu, setMenu] = useState<{ at: { x: number; y: number; above?: boolean }; entries: MenuEntry[] } | null>(null);
  return {
    menu,
    open: (at: { x: number; y: number }, entries: MenuEntry[]) => setMenu({ at, entries }),
    /** Opens under an element, for menu buttons and the keyboard. */
    openBelow: (el: Element, entries: MenuEntry[]) => {
      const r = el.getBoundingClientRect();
      setMenu({ at: { x: r.left, y: r.bottom + 4 }, entries });
    },
    /** Opens above an element, for buttons at the bottom of the window. */
    openAbove: (el: Element, entries: MenuEntry[]) => {
      const r = el.getBoundingClientRect();
      setMenu({ at: { x: r.left, y: r.top - 4, above: true }, entries });
    },
    close: () => setMenu(null),
  };
}
