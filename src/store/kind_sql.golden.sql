-- lists: select
SELECT id, name, createdat, updatedat, COALESCE(isdeleted, 0) FROM lists;

-- lists: getById
SELECT id, name, createdat, updatedat, COALESCE(isdeleted, 0) FROM lists WHERE id = $1;

-- lists: insert
INSERT INTO lists (id, name, createdat, updatedat, isdeleted)
VALUES ($1, $2, $3, $4, $5);

-- lists: upsert
INSERT INTO lists (id, name, createdat, updatedat, isdeleted)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (id) DO UPDATE
SET name = EXCLUDED.name, updatedat = EXCLUDED.updatedat, isdeleted = EXCLUDED.isdeleted, writtenat = DEFAULT
WHERE EXCLUDED.updatedat >= lists.updatedat;

-- lists: replaceData
UPDATE lists SET name = $1, updatedat = GREATEST($2, updatedat + 1), writtenat = DEFAULT WHERE id = $3;

-- lists: markDeleted
UPDATE lists SET isdeleted = 1, updatedat = GREATEST($1, updatedat + 1), writtenat = DEFAULT WHERE id = $2;

-- lists: insertNew
INSERT INTO lists (id, name, createdat, updatedat, isdeleted)
SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[], $5::integer[])
ON CONFLICT (id) DO NOTHING
RETURNING id;

-- lists: lock
SELECT id, updatedat, '', '', isdeleted FROM lists WHERE id = ANY($1::text[])
ORDER BY id COLLATE "C" FOR NO KEY UPDATE;

-- lists: update
UPDATE lists SET name = s.name, updatedat = s.updatedat, isdeleted = s.isdeleted, writtenat = DEFAULT
FROM unnest($1::text[], $2::text[], $3::bigint[], $4::integer[]) AS s(id, name, updatedat, isdeleted)
WHERE lists.id = s.id AND s.updatedat >= lists.updatedat;

-- lists: createStages
CREATE TEMP TABLE IF NOT EXISTS wgk_new_lists ON COMMIT DELETE ROWS AS SELECT id, name, createdat, updatedat, isdeleted FROM lists WITH NO DATA;
CREATE TEMP TABLE IF NOT EXISTS wgk_upd_lists ON COMMIT DELETE ROWS AS SELECT id, name, updatedat, isdeleted FROM lists WITH NO DATA;

-- lists: copyNew
COPY wgk_new_lists (id, name, createdat, updatedat, isdeleted) FROM STDIN;

-- lists: clearNew
TRUNCATE wgk_new_lists;

-- lists: insertStaged
WITH ins AS (INSERT INTO lists (id, name, createdat, updatedat, isdeleted)
SELECT id, name, createdat, updatedat, isdeleted FROM wgk_new_lists
ON CONFLICT (id) DO NOTHING
RETURNING id),
n AS (SELECT count(*) AS n FROM ins)
SELECT NULL::text, n.n FROM n
UNION ALL
SELECT ins.id, NULL FROM ins, n WHERE n.n NOT IN (0, $1::bigint);

-- lists: copyUpdate
COPY wgk_upd_lists (id, name, updatedat, isdeleted) FROM STDIN;

-- lists: clearUpdate
TRUNCATE wgk_upd_lists;

-- lists: updateStaged
UPDATE lists SET name = s.name, updatedat = s.updatedat, isdeleted = s.isdeleted, writtenat = DEFAULT
FROM wgk_upd_lists AS s
WHERE lists.id = s.id AND s.updatedat >= lists.updatedat;

-- fields: select
SELECT id, name, fieldtype, COALESCE(fieldoptions, ''), COALESCE(alignment, 'start'), listid, "order", createdat, updatedat, COALESCE(isdeleted, 0) FROM fields;

-- fields: getById
SELECT id, name, fieldtype, COALESCE(fieldoptions, ''), COALESCE(alignment, 'start'), listid, "order", createdat, updatedat, COALESCE(isdeleted, 0) FROM fields WHERE id = $1;

-- fields: insert
INSERT INTO fields (id, name, fieldtype, fieldoptions, alignment, listid, "order", createdat, updatedat, isdeleted)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10);

-- fields: upsert
INSERT INTO fields (id, name, fieldtype, fieldoptions, alignment, listid, "order", createdat, updatedat, isdeleted)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
ON CONFLICT (id) DO UPDATE
SET name = EXCLUDED.name, fieldtype = EXCLUDED.fieldtype, fieldoptions = EXCLUDED.fieldoptions, alignment = EXCLUDED.alignment, "order" = EXCLUDED."order", updatedat = EXCLUDED.updatedat, isdeleted = EXCLUDED.isdeleted, writtenat = DEFAULT
WHERE EXCLUDED.updatedat >= fields.updatedat;

-- fields: replaceData
UPDATE fields SET name = $1, fieldtype = $2, fieldoptions = $3, alignment = $4, "order" = $5, updatedat = GREATEST($6, updatedat + 1), writtenat = DEFAULT WHERE id = $7;

-- fields: markDeleted
UPDATE fields SET isdeleted = 1, updatedat = GREATEST($1, updatedat + 1), writtenat = DEFAULT WHERE id = $2;

-- fields: insertNew
INSERT INTO fields (id, name, fieldtype, fieldoptions, alignment, listid, "order", createdat, updatedat, isdeleted)
SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::bigint[], $8::bigint[], $9::bigint[], $10::integer[])
ON CONFLICT (id) DO NOTHING
RETURNING id;

-- fields: lock
SELECT id, updatedat, listid, '', isdeleted FROM fields WHERE id = ANY($1::text[])
ORDER BY id COLLATE "C" FOR NO KEY UPDATE;

-- fields: update
UPDATE fields SET name = s.name, fieldtype = s.fieldtype, fieldoptions = s.fieldoptions, alignment = s.alignment, "order" = s."order", updatedat = s.updatedat, isdeleted = s.isdeleted, writtenat = DEFAULT
FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::bigint[], $7::bigint[], $8::integer[]) AS s(id, name, fieldtype, fieldoptions, alignment, "order", updatedat, isdeleted)
WHERE fields.id = s.id AND s.updatedat >= fields.updatedat;

-- fields: createStages
CREATE TEMP TABLE IF NOT EXISTS wgk_new_fields ON COMMIT DELETE ROWS AS SELECT id, name, fieldtype, fieldoptions, alignment, listid, "order", createdat, updatedat, isdeleted FROM fields WITH NO DATA;
CREATE TEMP TABLE IF NOT EXISTS wgk_upd_fields ON COMMIT DELETE ROWS AS SELECT id, name, fieldtype, fieldoptions, alignment, "order", updatedat, isdeleted FROM fields WITH NO DATA;

-- fields: copyNew
COPY wgk_new_fields (id, name, fieldtype, fieldoptions, alignment, listid, "order", createdat, updatedat, isdeleted) FROM STDIN;

-- fields: clearNew
TRUNCATE wgk_new_fields;

-- fields: insertStaged
WITH ins AS (INSERT INTO fields (id, name, fieldtype, fieldoptions, alignment, listid, "order", createdat, updatedat, isdeleted)
SELECT id, name, fieldtype, fieldoptions, alignment, listid, "order", createdat, updatedat, isdeleted FROM wgk_new_fields
ON CONFLICT (id) DO NOTHING
RETURNING id),
n AS (SELECT count(*) AS n FROM ins)
SELECT NULL::text, n.n FROM n
UNION ALL
SELECT ins.id, NULL FROM ins, n WHERE n.n NOT IN (0, $1::bigint);

-- fields: copyUpdate
COPY wgk_upd_fields (id, name, fieldtype, fieldoptions, alignment, "order", updatedat, isdeleted) FROM STDIN;

-- fields: clearUpdate
TRUNCATE wgk_upd_fields;

-- fields: updateStaged
UPDATE fields SET name = s.name, fieldtype = s.fieldtype, fieldoptions = s.fieldoptions, alignment = s.alignment, "order" = s."order", updatedat = s.updatedat, isdeleted = s.isdeleted, writtenat = DEFAULT
FROM wgk_upd_fields AS s
WHERE fields.id = s.id AND s.updatedat >= fields.updatedat;

-- items: select
SELECT id, listid, createdat, updatedat, COALESCE(isdeleted, 0) FROM items;

-- items: getById
SELECT id, listid, createdat, updatedat, COALESCE(isdeleted, 0) FROM items WHERE id = $1;

-- items: insert
INSERT INTO items (id, listid, createdat, updatedat, isdeleted)
VALUES ($1, $2, $3, $4, $5);

-- items: upsert
INSERT INTO items (id, listid, createdat, updatedat, isdeleted)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (id) DO UPDATE
SET updatedat = EXCLUDED.updatedat, isdeleted = EXCLUDED.isdeleted, writtenat = DEFAULT
WHERE EXCLUDED.updatedat >= items.updatedat;

-- items: replaceData
UPDATE items SET updatedat = GREATEST($1, updatedat + 1), writtenat = DEFAULT WHERE id = $2;

-- items: markDeleted
UPDATE items SET isdeleted = 1, updatedat = GREATEST($1, updatedat + 1), writtenat = DEFAULT WHERE id = $2;

-- items: insertNew
INSERT INTO items (id, listid, createdat, updatedat, isdeleted)
SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[], $5::integer[])
ON CONFLICT (id) DO NOTHING
RETURNING id;

-- items: lock
SELECT id, updatedat, listid, '', isdeleted FROM items WHERE id = ANY($1::text[])
ORDER BY id COLLATE "C" FOR NO KEY UPDATE;

-- items: update
UPDATE items SET updatedat = s.updatedat, isdeleted = s.isdeleted, writtenat = DEFAULT
FROM unnest($1::text[], $2::bigint[], $3::integer[]) AS s(id, updatedat, isdeleted)
WHERE items.id = s.id AND s.updatedat >= items.updatedat;

-- items: createStages
CREATE TEMP TABLE IF NOT EXISTS wgk_new_items ON COMMIT DELETE ROWS AS SELECT id, listid, createdat, updatedat, isdeleted FROM items WITH NO DATA;
CREATE TEMP TABLE IF NOT EXISTS wgk_upd_items ON COMMIT DELETE ROWS AS SELECT id, updatedat, isdeleted FROM items WITH NO DATA;

-- items: copyNew
COPY wgk_new_items (id, listid, createdat, updatedat, isdeleted) FROM STDIN;

-- items: clearNew
TRUNCATE wgk_new_items;

-- items: insertStaged
WITH ins AS (INSERT INTO items (id, listid, createdat, updatedat, isdeleted)
SELECT id, listid, createdat, updatedat, isdeleted FROM wgk_new_items
ON CONFLICT (id) DO NOTHING
RETURNING id),
n AS (SELECT count(*) AS n FROM ins)
SELECT NULL::text, n.n FROM n
UNION ALL
SELECT ins.id, NULL FROM ins, n WHERE n.n NOT IN (0, $1::bigint);

-- items: copyUpdate
COPY wgk_upd_items (id, updatedat, isdeleted) FROM STDIN;

-- items: clearUpdate
TRUNCATE wgk_upd_items;

-- items: updateStaged
UPDATE items SET updatedat = s.updatedat, isdeleted = s.isdeleted, writtenat = DEFAULT
FROM wgk_upd_items AS s
WHERE items.id = s.id AND s.updatedat >= items.updatedat;

-- item_values: select
SELECT id, itemid, fieldid, COALESCE(value, ''), updatedat FROM item_values;

-- item_values: getById
SELECT id, itemid, fieldid, COALESCE(value, ''), updatedat FROM item_values WHERE id = $1;

-- item_values: insert
INSERT INTO item_values (id, itemid, fieldid, value, updatedat)
VALUES ($1, $2, $3, $4, $5);

-- item_values: upsert
INSERT INTO item_values (id, itemid, fieldid, value, updatedat)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (id) DO UPDATE
SET value = EXCLUDED.value, updatedat = EXCLUDED.updatedat, writtenat = DEFAULT
WHERE EXCLUDED.updatedat >= item_values.updatedat
AND item_values.itemid = EXCLUDED.itemid
AND item_values.fieldid = EXCLUDED.fieldid;

-- item_values: replaceData
UPDATE item_values SET value = $1, updatedat = GREATEST($2, updatedat + 1), writtenat = DEFAULT WHERE id = $3;

-- item_values: markDeleted
-- (none)

-- item_values: insertNew
INSERT INTO item_values (id, itemid, fieldid, value, updatedat)
SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::bigint[])
ON CONFLICT (id) DO NOTHING
RETURNING id;

-- item_values: lock
SELECT id, updatedat, itemid, fieldid, 0 FROM item_values WHERE id = ANY($1::text[])
ORDER BY id COLLATE "C" FOR NO KEY UPDATE;

-- item_values: update
UPDATE item_values SET value = s.value, updatedat = s.updatedat, writtenat = DEFAULT
FROM unnest($1::text[], $2::text[], $3::bigint[]) AS s(id, value, updatedat)
WHERE item_values.id = s.id AND s.updatedat >= item_values.updatedat;

-- item_values: createStages
CREATE TEMP TABLE IF NOT EXISTS wgk_new_item_values ON COMMIT DELETE ROWS AS SELECT id, itemid, fieldid, value, updatedat FROM item_values WITH NO DATA;
CREATE TEMP TABLE IF NOT EXISTS wgk_upd_item_values ON COMMIT DELETE ROWS AS SELECT id, value, updatedat FROM item_values WITH NO DATA;

-- item_values: copyNew
COPY wgk_new_item_values (id, itemid, fieldid, value, updatedat) FROM STDIN;

-- item_values: clearNew
TRUNCATE wgk_new_item_values;

-- item_values: insertStaged
WITH ins AS (INSERT INTO item_values (id, itemid, fieldid, value, updatedat)
SELECT id, itemid, fieldid, value, updatedat FROM wgk_new_item_values
ON CONFLICT (id) DO NOTHING
RETURNING id),
n AS (SELECT count(*) AS n FROM ins)
SELECT NULL::text, n.n FROM n
UNION ALL
SELECT ins.id, NULL FROM ins, n WHERE n.n NOT IN (0, $1::bigint);

-- item_values: copyUpdate
COPY wgk_upd_item_values (id, value, updatedat) FROM STDIN;

-- item_values: clearUpdate
TRUNCATE wgk_upd_item_values;

-- item_values: updateStaged
UPDATE item_values SET value = s.value, updatedat = s.updatedat, writtenat = DEFAULT
FROM wgk_upd_item_values AS s
WHERE item_values.id = s.id AND s.updatedat >= item_values.updatedat;

