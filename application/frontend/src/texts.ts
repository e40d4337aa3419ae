// Every text the page shows, in one place.

export const texts = {
  productName: "Shellwick",
  genericError: "Something went wrong. Try again, and restart Shellwick if it keeps happening.",
  canceled: "The operation has been cancelled.",
  bridgeClosed: "This window lost its connection to Shellwick. Reload the window to reconnect.",

  statsHeading: "Diagnostics",
  heapBytes: "Heap in use (bytes)",
  sysBytes: "Memory from the system (bytes)",
  rssBytes: "Resident set size (bytes)",
  tasks: "Tasks",
  refresh: "Refresh",
  loading: "Loading…",
} as const;
