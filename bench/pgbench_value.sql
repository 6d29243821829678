-- The statements one POST /api/items/values runs, for pgbench: the token lookup, the write with
-- its notification in one statement (the notification takes the database's clock from its
-- column default, as the server's does), the read-back.
SELECT user_id FROM api_tokens WHERE token_hash = encode(sha256('bench-token'::bytea), 'hex');
WITH written AS (INSERT INTO item_values (id, itemid, fieldid, value, updatedat) VALUES ('bench-v', 'bench-i', 'bench-f', 'x', 1) ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value, updatedat = EXCLUDED.updatedat, writtenat = DEFAULT WHERE EXCLUDED.updatedat >= item_values.updatedat AND item_values.itemid = EXCLUDED.itemid AND item_values.fieldid = EXCLUDED.fieldid RETURNING id, fieldid), noted AS (INSERT INTO notifications (id, deviceidorigin, eventtype, entitytype, entityid, listid) SELECT md5(random()::text || clock_timestamp()::text), NULL::text, 'listContentUpdated', 'value', written.id, f.listid FROM written JOIN fields f ON f.id = written.fieldid RETURNING 1) SELECT (SELECT count(*) FROM written), (SELECT count(*) FROM noted);
SELECT id, itemid, fieldid, COALESCE(value, ''), updatedat FROM item_values WHERE id = 'bench-v';
