// The page's one terminal socket, made on first use.

import { TermService } from "../bridge/generated";
import { TermSocket } from "./socket";

let socket: TermSocket | undefined;

export function getTermSocket(): TermSocket {
  socket ??= new TermSocket({ endpoint: () => TermService.Endpoint() });
  return socket;
}
