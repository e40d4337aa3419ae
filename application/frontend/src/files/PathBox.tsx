// The path box: shows the pane's folder, suggests completions as the user
// types, and opens what is typed or chosen.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { FSService, type Pane, type PathSuggestion } from "../bridge/generated";
import { folderPrefix, highlightParts, moveHighlight, suggestDelay, tabCompletion } from "./pathBox";
import { fileTexts } from "./texts";

interface PathBoxProps {
  pane: Pane;
  /** The folder shown; the box returns to it when left. */
  path: string;
  sep: string;
  hidden: boolean;
  onOpen: (typed: string) => void;
  testId: string;
}

export function PathBox({ pane, path, sep, hidden, onOpen, testId }: PathBoxProps) {
  const [text, setText] = useState(path);
  const [editing, setEditing] = useState(false);
  const [suggestions, setSuggestions] = useState<PathSuggestion[]>([]);
  const [highlighted, setHighlighted] = useState(-1);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const asking = useRef<AbortController | null>(null);
  const shownPrefix = useRef("");
  const ignoreCase = sep === "\\";

  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) return;
    setText(path);
    // A long path shows its end: the folder's own name matters most.
    requestAnimationFrame(() => {
      if (input.current && document.activeElement !== input.current) input.current.scrollLeft = input.current.scrollWidth;
    });
  }, [path, editing]);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      asking.current?.abort();
    },
    [],
  );

  const close = () => {
    if (timer.current) clearTimeout(timer.current);
    asking.current?.abort();
    setSuggestions([]);
    setHighlighted(-1);
  };

  const ask = (typed: string) => {
    asking.current?.abort();
    const abort = new AbortController();
    asking.current = abort;
    FSService.Suggest(pane, typed, hidden, { signal: abort.signal }).then(
      (list) => {
        if (abort.signal.aborted) return;
        shownPrefix.current = folderPrefix(typed, sep);
        setSuggestions(Array.isArray(list) ? list : []);
        setHighlighted(-1);
      },
      () => {
        if (!abort.signal.aborted) setSuggestions([]);
      },
    );
  };

  const change = (typed: string) => {
    setText(typed);
    setEditing(true);
    // Suggestions of another folder are wrong at once; drop them before the new ones come.
    if (folderPrefix(typed, sep) !== shownPrefix.current) {
      setSuggestions([]);
      setHighlighted(-1);
    }
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => ask(typed), suggestDelay(typed, sep));
  };

  const open = (target: string) => {
    close();
    setEditing(false);
    onOpen(target);
  };

  const onKeyDown = (ev: KeyboardEvent<HTMLInputElement>) => {
    const paths = suggestions.map((s) => s.path);
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      if (paths.length === 0) return;
      ev.preventDefault();
      const step = ev.key === "ArrowDown" ? 1 : -1;
      setHighlighted((h) => moveHighlight(h, step, paths.length));
    } else if (ev.key === "Tab") {
      const next = tabCompletion(text, paths, highlighted, ignoreCase);
      if (next === null) return;
      ev.preventDefault();
      change(next);
    } else if (ev.key === "Enter") {
      ev.preventDefault();
      open(highlighted >= 0 && paths[highlighted] ? paths[highlighted] : text);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      if (suggestions.length > 0) close();
      else {
        setEditing(false);
        setText(path);
      }
    }
  };

  return (
    <div className="path-box">
      <input
        ref={input}
        className="path-input"
        aria-label={fileTexts.pathLabel}
        data-testid={testId}
        spellCheck={false}
        autoComplete="off"
        value={text}
        role="combobox"
        aria-expanded={suggestions.length > 0}
        onChange={(ev) => change(ev.target.value)}
        onKeyDown={onKeyDown}
        onBlur={() => {
          close();
          setEditing(false);
          setText(path);
        }}
      />
      {suggestions.length > 0 && (
        <ul className="path-suggestions" role="listbox" aria-label={fileTexts.suggestionsLabel} data-testid={`${testId}-suggestions`}>
          {suggestions.map((s, i) => {
            const parts = highlightParts(s.path, text, ignoreCase);
            return (
              <li
                key={s.path}
                role="option"
                aria-selected={i === highlighted}
                className={i === highlighted ? "active" : undefined}
                data-testid="path-suggestion"
                // Chosen before the input's blur closes the list.
                onMouseDown={(ev) => {
                  ev.preventDefault();
                  open(s.path);
                }}
              >
                <mark>{parts.match}</mark>
                {parts.rest}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
