// The terminal's find bar: a query searched in the emulator's buffer, Enter
// for the next match and Shift+Enter for the previous one, Escape to close.
// The query outlives the bar, so reopening it searches the same text again.

import type { SearchAddon, ISearchOptions } from "@xterm/addon-search";
import { useEffect, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { texts } from "../texts";

const searchOptions: ISearchOptions = {
  decorations: {
    matchBackground: "#6b5a2a",
    matchOverviewRuler: "#d4b24c",
    activeMatchBackground: "#b3862d",
    activeMatchColorOverviewRuler: "#ffcc55",
  },
};

export function FindBar({
  open,
  focusRequest,
  onOpen,
  onClose,
  searchRef,
}: {
  open: boolean;
  /** Changes each time the find command runs: the input takes the focus again, even when the bar is already open. */
  focusRequest: number;
  onOpen: () => void;
  onClose: () => void;
  searchRef: RefObject<SearchAddon | null>;
}) {
  const [query, setQuery] = useState("");
  const input = useRef<HTMLInputElement>(null);

  // The input exists once the bar is drawn open.
  useEffect(() => {
    if (open) input.current?.focus();
  }, [open, focusRequest]);

  const next = () => searchRef.current?.findNext(query, searchOptions);
  const previous = () => searchRef.current?.findPrevious(query, searchOptions);

  const onKeyDown = (ev: KeyboardEvent<HTMLInputElement>) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      if (ev.shiftKey) previous();
      else next();
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      onClose();
    }
  };

  if (!open) {
    return (
      <button type="button" title={texts.findButtonTitle} onClick={onOpen}>
        {texts.find}
      </button>
    );
  }
  return (
    <span className="find-bar">
      <input
        ref={input}
        type="search"
        aria-label={texts.find}
        placeholder={texts.findPlaceholder}
        data-testid="terminal-find-input"
        value={query}
        onChange={(ev) => setQuery(ev.target.value)}
        onKeyDown={onKeyDown}
      />
      <button type="button" title={texts.findPrevious} onClick={previous}>
        ↑
      </button>
      <button type="button" title={texts.findNext} onClick={next}>
        ↓
      </button>
      <button type="button" onClick={onClose}>
        {texts.closeFind}
      </button>
    </span>
  );
}
