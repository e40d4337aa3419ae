import { errorText } from "../core/errors";
import { showToast } from "../core/store";

/** Shows a failed call as an error toast; a cancelled one says nothing. */
export function toastError(err: unknown): void {
  const text = errorText(err);
  if (text) showToast(text, "error");
}
