import { useCallback, useEffect, useRef, useState } from "react";
import { DiagService, type ProcStats } from "../../bridge/generated";
import { errorText } from "../../core/errors";
import { markBridgeReady } from "../../core/readiness";
import { texts } from "../../texts";

const statFields = [
  { key: "heapBytes", label: texts.heapBytes, testId: "stats-heap-bytes" },
  { key: "sysBytes", label: texts.sysBytes, testId: "stats-sys-bytes" },
  { key: "rssBytes", label: texts.rssBytes, testId: "stats-rss-bytes" },
  { key: "tasks", label: texts.tasks, testId: "stats-tasks" },
] as const satisfies readonly { key: keyof ProcStats; label: string; testId: string }[];

/** The program's memory and task counts, on request. */
export function Diagnostics() {
  const [stats, setStats] = useState<ProcStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const inFlight = useRef<AbortController | null>(null);

  const refresh = useCallback(() => {
    // A new request replaces the one still running.
    inFlight.current?.abort();
    const controller = new AbortController();
    inFlight.current = controller;
    setLoading(true);
    DiagService.Stats({ signal: controller.signal }).then(
      (result) => {
        if (controller.signal.aborted) return;
        setStats(result);
        setError(null);
        markBridgeReady();
      },
      (err: unknown) => {
        if (controller.signal.aborted) return;
        setError(errorText(err));
      },
    ).finally(() => {
      if (inFlight.current === controller) {
        inFlight.current = null;
        setLoading(false);
      }
    });
  }, []);

  useEffect(() => {
    refresh();
    return () => inFlight.current?.abort();
  }, [refresh]);

  return (
    <section className="stats" aria-labelledby="stats-heading">
      <h2 id="stats-heading">{texts.statsHeading}</h2>
      {stats && (
        <dl data-testid="stats">
          {statFields.map((field) => (
            <div key={field.key} className="stat">
              <dt>{field.label}</dt>
              <dd data-testid={field.testId}>{String(stats[field.key])}</dd>
            </div>
          ))}
        </dl>
      )}
      {error !== null && (
        <p className="error" role="alert" data-testid="stats-error">
          {error}
        </p>
      )}
      <button type="button" className="btn btn-secondary" data-testid="stats-refresh" onClick={refresh} disabled={loading}>
        {loading ? texts.loading : texts.refresh}
      </button>
    </section>
  );
}
