// How a bench result reads in the page's table.

import { texts } from "../../texts";
import { formatNumber } from "./numbers";
import { MIB, type BenchResult } from "./run";

function mib(bytes: number | undefined): string {
  return `${formatNumber((bytes ?? NaN) / MIB)} MiB`;
}

function ms(value: number | undefined): string {
  return `${formatNumber(value ?? NaN)} ms`;
}

function seconds(value: number | undefined): string {
  return `${formatNumber(value ?? NaN)} s`;
}

/** The row label and value text of one result. */
export function describeResult({ name, values: v }: BenchResult): { label: string; value: string } {
  if (name.startsWith("stats:")) {
    const stage = name.slice("stats:".length);
    return {
      label: texts.benchStatsLabel(stage === "connected" ? "connecting" : (texts.benchStages[stage] ?? stage)),
      value: `RSS ${mib(v.rssBytes)} · heap ${mib(v.heapBytes)} · from the system ${mib(v.sysBytes)} · ${formatNumber(v.tasks ?? NaN)} tasks`,
    };
  }
  const label = texts.benchResultLabels[name] ?? name;
  switch (name) {
    case "connected":
      return { label, value: seconds(v.seconds) };
    case "write":
      return { label, value: `${mib(v.bytes)} in ${seconds(v.seconds)}` };
    case "read":
    case "flood":
      return {
        label,
        value: `${formatNumber(v.mibps ?? NaN)} MiB/s · ${mib(v.bytes)} in ${seconds(v.seconds)} · longest frame gap ${ms(v.maxFrameGapMs)}`,
      };
    case "echo-idle":
    case "echo-busy":
      return { label, value: `median ${ms(v.medianMs)} · 99th percentile ${ms(v.p99Ms)} · ${formatNumber(v.samples ?? NaN)} samples` };
    default:
      return { label, value: Object.entries(v).map(([key, value]) => `${key} ${formatNumber(value)}`).join(" · ") };
  }
}
