/*
 * Holds the database schema as one SQL script, and the method that runs it. The script both builds
 * an empty database and brings an older one up to date, because its statements check for what is
 * already there before they create, alter or drop. Statement order matters: a table comes after
 * those it references, so lists precede fields and items, and both of these precede item_values;
 * column changes and indexes follow the table they touch. The same script sets the column defaults
 * that stamp rows with the database's clock, on which the safe point depends.
 */
#include "store/schema.hpp"

#include "store/db.hpp"

namespace wgk::store {

// CREATE TABLE IF NOT EXISTS leaves an existing table untouched, so a column added later also
// needs an ALTER, as alignment and role have. writtenat is added with default 0 and only then
// given the clock default: with the clock default from the start, old rows would be stamped with
// the time of the upgrade. The stamp is floored to milliseconds, so 12.3456 seconds gives 12345.
// That loop skips a table that already has the column, so a later change to its default or index
// needs a statement of its own. CHECK (id = 1) on a primary key limits a table to one row.
const std::string_view kSchemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS lists (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    createdat BIGINT NOT NULL,
    updatedat BIGINT NOT NULL,
    isdeleted INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS fields (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    fieldtype TEXT NOT NULL,
    fieldoptions TEXT,
    alignment TEXT NOT NULL DEFAULT 'start',
    listid TEXT NOT NULL REFERENCES lists(id),
    "order" INTEGER NOT NULL,
    createdat BIGINT NOT NULL,
    updatedat BIGINT NOT NULL,
    isdeleted INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS items (
    id TEXT PRIMARY KEY,
    listid TEXT NOT NULL REFERENCES lists(id),
    createdat BIGINT NOT NULL,
    updatedat BIGINT NOT NULL,
    isdeleted INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS item_values (
    id TEXT PRIMARY KEY,
    itemid TEXT NOT NULL REFERENCES items(id),
    fieldid TEXT NOT NULL REFERENCES fields(id),
    value TEXT,
    updatedat BIGINT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fields_listid ON fields(listid);
CREATE INDEX IF NOT EXISTS idx_items_listid ON items(listid);
CREATE INDEX IF NOT EXISTS idx_item_values_itemid ON item_values(itemid);
CREATE INDEX IF NOT EXISTS idx_item_values_fieldid ON item_values(fieldid);
CREATE INDEX IF NOT EXISTS idx_lists_updatedat ON lists(updatedat);
CREATE INDEX IF NOT EXISTS idx_fields_updatedat ON fields(updatedat);
CREATE INDEX IF NOT EXISTS idx_items_updatedat ON items(updatedat);
CREATE INDEX IF NOT EXISTS idx_item_values_updatedat ON item_values(updatedat);

CREATE TABLE IF NOT EXISTS notifications (
    id TEXT PRIMARY KEY,
    deviceidorigin TEXT,
    eventtype TEXT NOT NULL,
    entitytype TEXT NOT NULL,
    entityid TEXT,
    listid TEXT,
    createdat BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notifications_createdat ON notifications(createdat);
CREATE INDEX IF NOT EXISTS idx_notifications_listid ON notifications(listid);

ALTER TABLE fields ADD COLUMN IF NOT EXISTS alignment TEXT NOT NULL DEFAULT 'start';

-- writtenat: when the server last wrote the row, in milliseconds of the database's clock, so
-- that every server process on the database agrees. Rows from before the column read 0 and are
-- found by their updatedat as before. The stamp is taken while the writing statement runs,
-- never before its transaction shows in pg_stat_activity, which the safe point relies on.
DO $$
DECLARE
    t TEXT;
BEGIN
    FOREACH t IN ARRAY ARRAY['lists', 'fields', 'items', 'item_values'] LOOP
        IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                       WHERE table_schema = current_schema() AND table_name = t
                       AND column_name = 'writtenat') THEN
            EXECUTE format('ALTER TABLE %I ADD COLUMN IF NOT EXISTS writtenat BIGINT NOT NULL DEFAULT 0', t);
            EXECUTE format('ALTER TABLE %I ALTER COLUMN writtenat SET DEFAULT '
                           '(floor(extract(epoch FROM clock_timestamp()) * 1000))::bigint', t);
            EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I(writtenat)',
                           'idx_' || t || '_writtenat', t);
        END IF;
    END LOOP;
    -- Events carry the time the server recorded them.
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                   WHERE table_schema = current_schema() AND table_name = 'notifications'
                   AND column_name = 'createdat' AND column_default IS NOT NULL) THEN
        ALTER TABLE notifications ALTER COLUMN createdat
            SET DEFAULT (floor(extract(epoch FROM clock_timestamp()) * 1000))::bigint;
    END IF;
END
$$;

-- Writers no longer signal from inside their transactions: a notify there takes a lock that
-- serialises every commit of the database. A database from an earlier version loses its
-- trigger; checked first, as dropping takes the table's strongest lock even when there is
-- nothing to drop.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'notifications_signal'
               AND tgrelid = 'notifications'::regclass) THEN
        DROP TRIGGER IF EXISTS notifications_signal ON notifications;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_proc WHERE proname = 'wgk_signal_notifications'
               AND pronamespace = current_schema()::regnamespace) THEN
        DROP FUNCTION IF EXISTS wgk_signal_notifications();
    END IF;
END
$$;

CREATE TABLE IF NOT EXISTS auth_users (
    id BIGSERIAL PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL DEFAULT '',
    password_hash TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'user',
    totp_secret TEXT NOT NULL DEFAULT '',
    totp_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
ALTER TABLE auth_users ADD COLUMN IF NOT EXISTS email TEXT NOT NULL DEFAULT '';
ALTER TABLE auth_users ADD COLUMN IF NOT EXISTS role TEXT NOT NULL DEFAULT 'user';
ALTER TABLE auth_users ADD COLUMN IF NOT EXISTS totp_secret TEXT NOT NULL DEFAULT '';
ALTER TABLE auth_users ADD COLUMN IF NOT EXISTS totp_enabled BOOLEAN NOT NULL DEFAULT FALSE;

CREATE UNIQUE INDEX IF NOT EXISTS auth_users_email_idx ON auth_users (lower(email)) WHERE email <> '';

UPDATE auth_users SET role = 'superadmin'
WHERE id = (SELECT id FROM auth_users ORDER BY created_at, id LIMIT 1)
AND NOT EXISTS (SELECT 1 FROM auth_users WHERE role = 'superadmin');

DROP INDEX IF EXISTS auth_users_singleton_idx;

CREATE TABLE IF NOT EXISTS auth_sessions (
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS auth_sessions_expiry_idx ON auth_sessions(expires_at);
CREATE INDEX IF NOT EXISTS auth_sessions_user_idx ON auth_sessions(user_id);

CREATE TABLE IF NOT EXISTS tessary_setup_state (
    id SMALLINT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    claimed BOOLEAN NOT NULL DEFAULT FALSE,
    claimed_at TIMESTAMPTZ
);

CREATE TABLE IF NOT EXISTS veyra_totp_cache (
    veyra_user_id BIGINT PRIMARY KEY,
    totp_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS api_tokens (
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS api_tokens_user_idx ON api_tokens(user_id);

ALTER TABLE api_tokens DROP CONSTRAINT IF EXISTS api_tokens_user_id_fkey;

-- Windows of the rate and attempt limits, shared by every server process; keys are digests.
-- Unlogged: the counts need no crash safety, and counting must not wait for a flush to disk.
CREATE UNLOGGED TABLE IF NOT EXISTS wgk_limit_windows (
    key BYTEA PRIMARY KEY,
    window_end TIMESTAMPTZ NOT NULL,
    count BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS wgk_limit_windows_end_idx ON wgk_limit_windows (window_end);

-- The last pushed core-service configuration: what every pushed value added up to, addresses
-- as JSON text, the two secrets sealed with a key derived from SECRET.
CREATE TABLE IF NOT EXISTS wgk_core_config (
    id SMALLINT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    version BIGINT NOT NULL,
    info TEXT NOT NULL,
    secrets BYTEA,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
)SQL";

// Call this before anything that uses the tables. No schema version is stored, so each call runs
// the whole script and the guards find what is left to do. For example, if fields lacks alignment,
// its CREATE is skipped and the ALTER adds the column, with 'start' in the old rows. One step
// depends on data: when no account is superadmin, the earliest by created_at, then id, becomes
// one. On an empty auth_users it changes nothing, so it can take effect on a later call, once an
// account exists.
asio::awaitable<base::Result<void>> DB::initSchema() {
    // The script is handed over whole. Cutting it at semicolons would break the DO blocks, whose
    // bodies hold semicolons between their $$ marks. The text has static storage, so the view
    // stays valid while this coroutine is suspended.
    auto r = co_await pool_->execScript(kSchemaScript);
    // The prefix tells the caller which step failed: a cause "boom" reads "initialize schema:
    // boom".
    if (!r) co_return base::wrap("initialize schema", r.error());
    // A default-made result means success; the script's own results are not passed on.
    co_return base::Result<void>{};
}

}  // namespace wgk::store
