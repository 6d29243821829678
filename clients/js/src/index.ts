export * from './types.js';
export * from './digest.js';
export * from './store.js';
export * from './merge.js';
export * from './backoff.js';
export * from './sse.js';
export * from './client.js';
export { IndexedDbStore } from './indexeddb.js';
