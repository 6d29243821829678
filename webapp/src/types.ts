// The JSON forms of the server's replies: entity records, the dashboard feed and the auth routes.
// Each interface names the schema of src/app/openapi.json it mirrors (@partial: some of its
// properties); tests/types.test.mjs holds them to it.

/** @schema List */
export interface List {
  id: string;
  name: string;
  createdAt: number;
  updatedAt: number;
  isDeleted: boolean;
}

/** @schema WebList */
export interface WebList extends List {
  effectiveUpdatedAt: number;
}

/** @schema Field */
export interface Field {
  id: string;
  name: string;
  fieldType: string;
  fieldOptions: string;
  alignment: string;
  listId: string;
  order: number;
  createdAt: number;
  updatedAt: number;
  isDeleted: boolean;
}

/** @schema Item */
export interface Item {
  id: string;
  listId: string;
  createdAt: number;
  updatedAt: number;
  isDeleted: boolean;
}

/** @schema ItemValue */
export interface ItemValue {
  id: string;
  itemId: string;
  fieldId: string;
  value: string;
  updatedAt: number;
}

/** @schema WebData */
export interface WebData {
  lists: WebList[];
  fields: Field[];
  items: Item[];
  values: ItemValue[];
  stats: { lists: number; fields: number; items: number; values: number };
  timestamp: number;
}

/** @schema ProxyUser */
export interface User {
  id: number;
  email: string;
  username?: string;
  role?: string;
  canManageUsers: boolean;
  mfaEnabled: boolean;
}

/** @schema AuthStatus */
export interface AuthStatus {
  setupRequired: boolean;
  authenticated: boolean;
  authRequired: boolean;
  user: User | null;
}

export type Role = 'user' | 'admin' | 'superadmin';

/** @schema ManagedUser */
export interface ManagedUser {
  id: number;
  username: string;
  email: string;
  role: Role;
  createdAt: string;
}

/** @schema TOTPSetup.data */
export interface TotpSetup {
  secret: string;
  otpauth: string;
  otpauthUrl: string;
  enabled: boolean;
}

/** @schema TechStack */
export interface TechStack {
  appVersion: string;
  stack: { label: string; value: string }[];
}

/** @schema AppInfo @partial */
export interface ServerInfo {
  name: string;
  ok: boolean;
}
