// Short notices at the bottom of the window (successes and failures of calls).

import { useStore } from "../core/store";

export function Toasts() {
  const toasts = useStore((s) => s.toasts);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"} data-testid="toast">
          {t.text}
        </div>
      ))}
    </div>
  );
}
