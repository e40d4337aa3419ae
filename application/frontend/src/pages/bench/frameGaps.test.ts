import { describe, expect, it } from "vitest";
import { FrameGapTracker, watchFrames, type FrameClock } from "./frameGaps";

describe("frame gaps", () => {
  it.each([
    ["steady frames", 0, [16, 33, 50], 66, 17],
    ["one stall", 0, [16, 33, 150, 166], 170, 117],
    ["no frame at all", 100, [], 600, 500],
    ["a stall at the end", 0, [16, 32], 400, 368],
  ])("%s", (_name, start, frames, stop, longest) => {
    const tracker = new FrameGapTracker();
    tracker.start(start);
    for (const t of frames) tracker.frame(t);
    expect(tracker.stop(stop)).toBe(longest);
  });

  it("starts each measurement afresh and ignores frames outside one", () => {
    const tracker = new FrameGapTracker();
    tracker.start(0);
    tracker.frame(300);
    expect(tracker.stop(310)).toBe(300);
    tracker.frame(5000); // between measurements
    tracker.start(6000);
    tracker.frame(6010);
    expect(tracker.stop(6020)).toBe(10);
  });

  it("watches animation frames until stopped, then requests no more", () => {
    let time = 0;
    const pending = new Map<number, () => void>();
    let next = 1;
    const clock: FrameClock = {
      now: () => time,
      request(callback) {
        pending.set(next, () => callback(time));
        return next++;
      },
      cancel: (handle) => pending.delete(handle),
    };
    const runFrame = (at: number) => {
      time = at;
      const callbacks = [...pending.values()];
      pending.clear();
      callbacks.forEach((callback) => callback());
    };
    const stop = watchFrames(clock);
    runFrame(16);
    runFrame(32);
    runFrame(232);
    runFrame(248);
    time = 250;
    expect(stop()).toBe(200);
    expect(pending.size).toBe(0);
  });
});
