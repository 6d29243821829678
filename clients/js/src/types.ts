// The records of the server's API document (src/app/openapi.json), by hand. Each interface names
// the schema it mirrors; test/types.test.mjs checks them against the document.

/** @schema List */
export interface List {
  id: string;
  name: string;
  createdAt: number;
  updatedAt: number;
  isDeleted: boolean;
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

/** @schema OrphanValue */
export interface OrphanValue {
  id: string;
  itemId: string;
  fieldId: string;
  reason: 'missingField' | 'failedCreateStubItem';
}

/**
 * @schema SyncResponse
 */
export interface SyncResponse {
  lists: List[];
  fields: Field[];
  items: Item[];
  itemValues: ItemValue[];
  orphanItemValues: OrphanValue[];
  serverTimestamp: number;
}

/** @schema NotificationEvent */
export interface NotificationEvent {
  id: string;
  deviceIdOrigin?: string;
  eventType: string;
  entityType: string;
  entityId?: string;
  listId?: string;
  createdAt: number;
}

/** @schema PollResponse */
export interface PollResponse {
  notifications: NotificationEvent[];
  serverTimestamp: number;
}

/** @schema ListDigestOrNone */
export interface ListDigestOrNone {
  listId: string;
  rows: number;
  digest: string | null;
}

/** @schema DigestBatch */
export interface DigestBatch {
  digests: ListDigestOrNone[];
}

/** @schema DigestRequest */
export interface DigestRequest {
  listIds: string[];
}
