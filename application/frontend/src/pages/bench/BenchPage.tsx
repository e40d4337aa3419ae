// The diagnostic page ("#/bench"): measures a connection end to end through
// the page (throughput, frame gaps, keystroke echo) and shows the program's
// memory and task counts.

import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { DiagService, SessionService } from "../../bridge/generated";
import { useTheme } from "../../core/useTheme";
import { PromptHost } from "../../prompts/PromptDialogs";
import { Button, Field } from "../../ui";
import { texts } from "../../texts";
import type { BenchTerminal } from "./benchTerminal";
import { pageEnv } from "./benchEnv";
import { describeResult } from "./describe";
import { Diagnostics } from "./Diagnostics";
import { MAX_SAMPLES, MAX_SIZE_MB, benchRoute, readCount, type BenchOptions } from "./options";
import { BenchError, runBench, type BenchResult } from "./run";
import "./bench.css";

type RunState = "idle" | "running" | "done" | "error";

export function BenchPage() {
  const { dark } = useTheme();
  const route = useRef(benchRoute(window.location.hash)).current;
  const [target, setTarget] = useState("");
  const [size, setSize] = useState(String(route.sizeMb));
  const [samples, setSamples] = useState(String(route.samples));
  const [state, setState] = useState<RunState>("idle");
  const [stage, setStage] = useState<string | null>(null);
  const [results, setResults] = useState<BenchResult[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const firstHost = useRef<HTMLDivElement>(null);
  const secondHost = useRef<HTMLDivElement>(null);
  const terminals = useRef<BenchTerminal[]>([]);
  const [shellsOpened, setShellsOpened] = useState(0);
  const running = useRef(false);

  useEffect(() => {
    document.title = texts.benchTitle;
  }, []);

  useEffect(
    () => () => {
      for (const terminal of terminals.current) terminal.dispose();
    },
    [],
  );

  const start = useCallback(
    (options: BenchOptions) => {
      if (running.current) return;
      running.current = true;
      for (const terminal of terminals.current.splice(0)) terminal.dispose();
      setShellsOpened(0);
      setResults([]);
      setProblem(null);
      setState("running");
      const hosts = () => (firstHost.current && secondHost.current ? ([firstHost.current, secondHost.current] as [HTMLElement, HTMLElement]) : null);
      const opened = (terminal: BenchTerminal) => {
        terminals.current.push(terminal);
        setShellsOpened(terminals.current.length);
      };
      runBench(options, pageEnv(hosts, dark, opened), {
        result: (result) => setResults((list) => [...list, result]),
        stage: setStage,
      }).then(
        () => setState("done"),
        (err: unknown) => {
          const stageName = err instanceof BenchError ? err.stage : "";
          const message = err instanceof Error ? err.message : String(err);
          setProblem(texts.benchFailed(texts.benchStages[stageName] ?? stageName, message));
          setState("error");
        },
      ).finally(() => {
        running.current = false;
        setStage(null);
      });
    },
    [dark],
  );

  // The default target fills the field; with "auto" in the address it is run at once.
  const autoStarted = useRef(false);
  useEffect(() => {
    let live = true;
    SessionService.DefaultTarget().then(
      (value) => {
        if (!live) return;
        setTarget((current) => current || value);
        if (!route.auto || autoStarted.current) return;
        autoStarted.current = true;
        if (value.trim() === "") {
          setProblem(texts.benchNoDefaultTarget);
          setState("error");
          // The error mark ends an automatic run for whoever waits on the log.
          DiagService.Mark(`bench:error connect: ${texts.benchNoDefaultTarget}`, performance.now()).catch(() => undefined);
          return;
        }
        start({ target: value.trim(), sizeMb: route.sizeMb, samples: route.samples });
      },
      () => undefined, // The stats section below shows a lost connection.
    );
    return () => {
      live = false;
    };
  }, [route, start]);

  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    const sizeMb = readCount(size, 1, MAX_SIZE_MB);
    const count = readCount(samples, 1, MAX_SAMPLES);
    const problemText =
      target.trim() === "" ? texts.benchNoTarget : sizeMb === null ? texts.benchBadSize : count === null ? texts.benchBadSamples : null;
    if (problemText || sizeMb === null || count === null) {
      setProblem(problemText);
      return;
    }
    start({ target: target.trim(), sizeMb, samples: count });
  };

  const busy = state === "running";
  return (
    <div className="app bench" data-theme={dark ? "dark" : "light"}>
      <main className="bench-main" data-testid="bench" data-state={state}>
        <h1 data-testid="product-name">{texts.benchTitle}</h1>
        <form className="bench-form" onSubmit={submit}>
          <Field label={texts.benchTarget} className="bench-target">
            <input
              type="text"
              data-testid="bench-target"
              placeholder={texts.benchTargetPlaceholder}
              value={target}
              spellCheck={false}
              autoComplete="off"
              disabled={busy}
              onChange={(ev) => setTarget(ev.target.value)}
            />
          </Field>
          <Field label={texts.benchSize} className="bench-number">
            <input type="text" inputMode="numeric" data-testid="bench-size" value={size} disabled={busy} onChange={(ev) => setSize(ev.target.value)} />
          </Field>
          <Field label={texts.benchSamples} className="bench-number">
            <input type="text" inputMode="numeric" data-testid="bench-samples" value={samples} disabled={busy} onChange={(ev) => setSamples(ev.target.value)} />
          </Field>
          <Button kind="primary" type="submit" data-testid="bench-run" disabled={busy}>
            {busy ? texts.benchRunning : texts.benchRun}
          </Button>
        </form>
        {problem ? (
          <p className="bench-status error" role="alert" data-testid="bench-error">
            {problem}
          </p>
        ) : (
          <p className="bench-status" role="status" data-testid="bench-status">
            {busy && stage ? `${texts.benchRunning} ${texts.benchStages[stage] ?? stage}` : state === "done" ? texts.benchDone : texts.benchHint}
          </p>
        )}
        {results.length > 0 && (
          <section aria-labelledby="bench-results-heading">
            <h2 id="bench-results-heading">{texts.benchResultsHeading}</h2>
            <table className="bench-results" data-testid="bench-results">
              <thead>
                <tr>
                  <th scope="col">{texts.benchMeasure}</th>
                  <th scope="col">{texts.benchValue}</th>
                </tr>
              </thead>
              <tbody>
                {results.map((result, i) => {
                  const { label, value } = describeResult(result);
                  return (
                    <tr key={i} data-testid="bench-result" data-name={result.name}>
                      <th scope="row">{label}</th>
                      <td>{value}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </section>
        )}
        {/* The shells' elements exist from the start (the run draws into them) and show once in use. */}
        <section className="bench-terminals" aria-label={texts.benchTerminals} hidden={!busy && shellsOpened === 0}>
          <div className="bench-terminal" ref={firstHost} data-testid="bench-terminal" />
          <div className="bench-terminal" ref={secondHost} data-testid="bench-terminal" />
        </section>
        <Diagnostics />
      </main>
      <PromptHost />
    </div>
  );
}
