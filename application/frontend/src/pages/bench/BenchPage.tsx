// The diagnostic page ("#/bench"): the program's memory and task counts.

import { useEffect } from "react";
import { useTheme } from "../../app/useTheme";
import { texts } from "../../texts";
import { Diagnostics } from "./Diagnostics";

export function BenchPage() {
  const { dark } = useTheme();
  useEffect(() => {
    document.title = texts.benchTitle;
  }, []);
  return (
    <div className="app bench" data-theme={dark ? "dark" : "light"}>
      <main className="bench-main">
        <h1 data-testid="product-name">{texts.benchTitle}</h1>
        <Diagnostics />
      </main>
    </div>
  );
}
