-- The statements one GET /api/lists/{id} runs (token lookup and one read), for pgbench.
SELECT user_id FROM api_tokens WHERE token_hash = encode(sha256('bench-token'::bytea), 'hex');
SELECT id, name, createdat, updatedat, COALESCE(isdeleted, 0) FROM lists WHERE id = 'bench-l';
