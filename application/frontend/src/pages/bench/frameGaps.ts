// The longest pause between two painted frames of the page while a
// measurement runs: what a user sees as a stall while output floods in.

/** Counts frame times; the longest gap covers the time from `start` to the last frame or `stop`. */
export class FrameGapTracker {
  private last: number | null = null;
  private longest = 0;

  start(now: number): void {
    this.last = now;
    this.longest = 0;
  }

  frame(now: number): void {
    if (this.last === null) return;
    this.longest = Math.max(this.longest, now - this.last);
    this.last = now;
  }

  /** Ends the measurement: the time since the last frame counts as a gap too. */
  stop(now: number): number {
    this.frame(now);
    this.last = null;
    return this.longest;
  }
}

export interface FrameClock {
  now(): number;
  request(callback: (time: number) => void): number;
  cancel(handle: number): void;
}

const browserClock: FrameClock = {
  now: () => performance.now(),
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
};

/** Watches animation frames until the returned function is called; it answers the longest gap in ms. */
export function watchFrames(clock: FrameClock = browserClock): () => number {
  const tracker = new FrameGapTracker();
  tracker.start(clock.now());
  let handle = 0;
  const onFrame = () => {
    // The callback's own time stamp is the frame's start, which can precede `start`.
    tracker.frame(clock.now());
    handle = clock.request(onFrame);
  };
  handle = clock.request(onFrame);
  return () => {
    clock.cancel(handle);
    return tracker.stop(clock.now());
  };
}
