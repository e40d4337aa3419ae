// The shared controls every page builds on.
export { Button, IconButton, type ButtonKind } from "./Button";
export { ConfirmDialog } from "./ConfirmDialog";
export { Dialog } from "./Dialog";
export { EmptyState } from "./EmptyState";
export { Field } from "./Field";
export { FormDialog } from "./FormDialog";
export { Menu, useMenu, type MenuEntry, type MenuItem } from "./Menu";
export { Toasts } from "./Toasts";
