// What the transfer panel and the stop button say.

export const transferTexts = {
  heading: "Transfers",
  separator: " · ",
  active: (n: number) => `${n} active`,
  queued: (n: number) => `${n} queued`,
  paused: (n: number) => `${n} paused`,
  failed: (n: number) => `${n} failed`,
  done: (n: number) => `${n} done`,
  skipped: (n: number) => `${n} skipped`,
  more: (rest: number) => `and ${rest} more…`,
  empty: "Select files and press Upload or Download to transfer them.",

  pauseAll: "Pause all",
  resumeAll: "Resume all",
  clearFinished: "Clear finished",
  clearFinishedTitle: "Remove done, canceled and skipped transfers from the list; failed and paused ones stay so they can resume",

  // Status texts by state.
  waiting: "Waiting for your answer · file exists",
  starting: "Starting",
  left: (time: string) => `${time} left`,
  queuedStatus: (size: string) => `Queued · ${size}`,
  pausedStatus: (pair: string) => `Paused · ${pair}`,
  doneStatus: (size: string, elapsed: string) => `Done · ${size} in ${elapsed}`,
  failedStatus: (message: string) => `Failed · ${message}`,
  failedFallback: "Retry the transfer.",
  canceledStatus: "Canceled",
  skippedStatus: "Skipped · already exists",

  // Row actions.
  pause: "Pause",
  resume: "Resume",
  cancel: "Cancel",
  retry: "Retry",
  show: "Show in folder",
  upload: "Upload",
  download: "Download",
  progressLabel: (name: string) => `Progress of ${name}`,

  // Folders of a row: the side's letter and the folder.
  localFolder: (folder: string) => `L(${folder})`,
  remoteFolder: (folder: string) => `R(${folder})`,
  folderArrow: " → ",

  // The file pane's stop button.
  stopTitle: (n: number) => `Stop ${n} ${n === 1 ? "transfer" : "transfers"}`,
  nothingToStop: "No transfers running",
  stopConfirmTitle: (n: number) => (n === 1 ? "Stop 1 transfer?" : `Stop ${n} transfers?`),
  stopConfirmBody:
    "Every queued, running and paused transfer of this connection is cancelled. Files already copied stay; partly copied files are removed. You can retry a cancelled transfer from the list.",
  stopConfirm: "Stop transfers",
} as const;
