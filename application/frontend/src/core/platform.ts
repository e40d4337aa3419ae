// Facts about the machine the page runs on, fixed for the page's life.

/** Whether shortcuts use the Command key (macOS) rather than Control. */
export const isMac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
