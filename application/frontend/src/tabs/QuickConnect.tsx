// The typed-address box in the title bar; an empty box connects to the default target.

import { useEffect, useState, type FormEvent, type RefObject } from "react";
import { Zap } from "lucide-react";
import { SessionService } from "../bridge/generated";
import { errorText } from "../core/errors";
import { markBridgeReady } from "../core/readiness";
import { texts } from "../texts";
import { quickConnect } from "./actions";

export function QuickConnect({ inputRef }: { inputRef: RefObject<HTMLInputElement | null> }) {
  const [text, setText] = useState("");
  const [defaultTarget, setDefaultTarget] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    SessionService.DefaultTarget().then(
      (target) => {
        markBridgeReady();
        if (typeof target === "string") setDefaultTarget(target);
      },
      () => undefined,
    );
  }, []);

  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    const target = text.trim() || defaultTarget;
    if (target === "" || busy) return;
    setBusy(true);
    setProblem(null);
    quickConnect(target).then(
      () => {
        setBusy(false);
        setText("");
        inputRef.current?.blur();
      },
      (err: unknown) => {
        setBusy(false);
        setProblem(errorText(err));
      },
    );
  };

  return (
    <form className="quick-connect" onSubmit={submit} data-no-drag>
      <label className="quick-connect-box">
        <Zap size={14} aria-hidden="true" />
        <span className="visually-hidden">{texts.quickConnectLabel}</span>
        <input
          ref={inputRef}
          type="text"
          autoComplete="off"
          spellCheck={false}
          data-testid="quick-connect-input"
          placeholder={defaultTarget || texts.quickConnectPlaceholder}
          value={text}
          onChange={(ev) => setText(ev.target.value)}
          onKeyDown={(ev) => {
            if (ev.key === "Escape") {
              setText("");
              setProblem(null);
              ev.currentTarget.blur();
            }
          }}
        />
      </label>
      <button type="submit" className="btn btn-primary btn-small" data-testid="quick-connect-submit" disabled={busy}>
        {busy ? texts.quickConnectBusy : texts.quickConnectButton}
      </button>
      {problem && (
        <p className="quick-connect-error" role="alert" data-testid="quick-connect-error">
          {problem}
        </p>
      )}
    </form>
  );
}
