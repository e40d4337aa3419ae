// "Run in a tab": lists the open terminal tabs and hands the snippet to the
// chosen tab's terminal, which asks before typing anything.

import { Play, SquareTerminal } from "lucide-react";
import { useRef } from "react";
import type { Snippet } from "../../bridge/generated";
import { useStore } from "../../core/store";
import { activateTab } from "../../tabs/actions";
import { requestRun } from "../../term/runRequests";
import { Button, Menu, useMenu, type MenuEntry } from "../../ui";
import { snippetTexts as t } from "./snippets";

export function RunInTabButton({ snippet }: { snippet: Snippet }) {
  const tabs = useStore((s) => s.tabs.tabs);
  const sessions = useStore((s) => s.sessions);
  const menu = useMenu();
  const button = useRef<HTMLButtonElement>(null);

  const entries: MenuEntry[] =
    tabs.length === 0
      ? [{ label: t.runInTabNone }]
      : tabs.map((tab) => {
          const info = sessions.get(tab.sessionId);
          const connected = info?.state === "connected";
          return {
            label: info?.target ?? tab.sessionId,
            icon: SquareTerminal,
            disabled: !connected,
            title: connected ? t.runReadyTitle : t.runNotReadyTitle,
            testId: "run-in-tab-choice",
            onSelect: () => {
              activateTab(tab.key);
              // The tab's view mounts its listener when it is shown.
              setTimeout(() => requestRun(tab.key, snippet), 0);
            },
          };
        });

  return (
    <>
      <Button
        ref={button}
        icon={Play}
        data-testid="snippet-run-in-tab"
        aria-haspopup="menu"
        onClick={(ev) => {
          ev.stopPropagation();
          if (button.current) menu.openBelow(button.current, entries);
        }}
      >
        {t.runInTab}
      </Button>
      {menu.menu && <Menu at={menu.menu.at} entries={menu.menu.entries} onClose={menu.close} label={t.runInTab} />}
    </>
  );
}
