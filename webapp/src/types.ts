// The JSON forms of the server's replies: entity records, the dashboard feed and the auth routes.

export interface List {
  id: string;
  name: string;
  createdAt: number;
  updatedAt: number;
  isDeleted: boolean;
}

export interface WebList extends List {
  effectiveUpdatedAt: number;
}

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

export interface Item {
  id: string;
  listId: string;
  createdAt: number;
  updatedAt: number;
  isDeleted: boolean;
}

export interface ItemValue {
  id: string;
  itemId: string;
  fieldId: string;
  value: string;
  updatedAt: number;
}

export interface WebData {
  lists: WebList[];
  fields: Field[];
  items: Item[];
  values: ItemValue[];
  stats: { lists: number; fields: number; items: number; values: number };
  timestamp: number;
}

export interface User {
  id: number;
  email: string;
  username?: string;
  role?: string;
  canManageUsers: boolean;
  mfaEnabled: boolean;
}

export interface AuthStatus {
  setupRequired: boolean;
  authenticated: boolean;
  authRequired: boolean;
  user: User | null;
}

export type Role = 'user' | 'admin' | 'superadmin';

export interface ManagedUser {
  id: number;
  username: string;
  email: string;
  role: Role;
  createdAt: string;
}

export interface TotpSetup {
  secret: string;
  otpauth: string;
  otpauthUrl: string;
  enabled: boolean;
}

export interface TechStack {
  appVersion: string;
  stack: { label: string; value: string }[];
}

export interface ServerInfo {
  name: string;
  ok: boolean;
}
