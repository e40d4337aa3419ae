// The main views of the frame, one page each. The `view.*` commands and the
// sidebar's navigation switch between them by these names.

import type { ComponentType } from "react";
import { HostsPage } from "../pages/hosts/HostsPage";
import { KeychainPage } from "../pages/keychain/KeychainPage";
import { KnownHostsPage } from "../pages/knownHosts/KnownHostsPage";
import { SnippetsPage } from "../pages/snippets/SnippetsPage";
import type { ViewName } from "../core/store";

export const views: Readonly<Record<ViewName, ComponentType>> = {
  hosts: HostsPage,
  keychain: KeychainPage,
  knownhosts: KnownHostsPage,
  snippets: SnippetsPage,
};

export const viewNames = Object.keys(views) as ViewName[];
