-- The statements one POST /api/items/values runs (token lookup included), for pgbench.
SELECT user_id FROM api_tokens WHERE token_hash = encode(sha256('bench-token'::bytea), 'hex');
INSERT INTO item_values (id, itemid, fieldid, value, updatedat) VALUES ('bench-v', 'bench-i', 'bench-f', 'x', 1) ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value, updatedat = EXCLUDED.updatedat WHERE EXCLUDED.updatedat >= item_values.updatedat AND item_values.itemid = EXCLUDED.itemid AND item_values.fieldid = EXCLUDED.fieldid;
SELECT listid FROM fields WHERE id = 'bench-f';
INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype, entityid, listid, createdat) VALUES (md5(random()::text || clock_timestamp()::text), NULL, 'listContentUpdated', 'value', 'bench-v', 'bench-l', 1);
SELECT id, itemid, fieldid, COALESCE(value, ''), updatedat FROM item_values WHERE id = 'bench-v';
