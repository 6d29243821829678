// The device token: whether the account has one, and issuing a new one, shown exactly once.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../api';
import { Button, ConfirmDialog, CopyButton, ErrorText, Loading, StatusText, Title, useAction } from '../ui';

export function DeviceToken() {
  const [hasToken, setHasToken] = useState<boolean | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [token, setToken] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const { busy, error, run } = useAction();

  useEffect(() => {
    call<{ hasToken: boolean }>('GET', '/api/auth/token/status')
      .then((r) => setHasToken(r.hasToken))
      .catch(setLoadError);
  }, []);

  const regenerate = async () => {
    setConfirming(false);
    await run(async () => {
      const r = await call<{ token: string }>('POST', '/api/auth/token/regenerate');
      setToken(r.token);
      setHasToken(true);
    });
  };

  const origin = location.origin;
  return (
    <>
      <Title text="Device token" />
      <p>
        Devices sync with this server using a token. Every device you connect uses the same token
        of your account; all token holders share the same lists.
      </p>
      <ErrorText error={loadError} />
      {hasToken === null && !loadError && <Loading label="Checking your token…" />}
      {hasToken !== null && !token && (
        <section class="panel" aria-labelledby="token-state">
          <h2 id="token-state">{hasToken ? 'A token is active' : 'No token yet'}</h2>
          <p>
            {hasToken
              ? 'Your account has a device token. It cannot be shown again; if you lost it, issue a new one. The old one then stops working on every device that uses it.'
              : 'Issue a token to connect your first device.'}
          </p>
          <ErrorText error={error} />
          <div class="actions">
            <Button
              kind={hasToken ? 'danger' : 'primary'}
              busy={busy}
              busyLabel="Issuing…"
              onClick={() => (hasToken ? setConfirming(true) : void regenerate())}
            >
              {hasToken ? 'Regenerate token' : 'Create token'}
            </Button>
          </div>
        </section>
      )}
      {token && (
        <section class="panel panel-token" aria-labelledby="token-new">
          <h2 id="token-new">Your new device token</h2>
          <StatusText>This is the only time the token is shown. Copy it now and keep it somewhere safe.</StatusText>
          <div class="token-row">
            <label class="sr-only" for="device-token">
              Device token
            </label>
            <input id="device-token" class="token" readOnly value={token} onFocus={(e) => (e.currentTarget as HTMLInputElement).select()} />
            <CopyButton text={token} label="Copy token" />
          </div>
          <h3>How to use it</h3>
          <ol class="steps">
            <li>
              In the app on your device, open the sync settings and enter the server address{' '}
              <code>{origin}</code> and this token.
            </li>
            <li>The device then syncs by itself. Its lists show up here after its first sync.</li>
            <li>
              Scripts send it as a bearer token:
              <pre class="code">
                <code>{`curl -H "Authorization: Bearer ${token}" \\\n  ${origin}/api/lists`}</code>
              </pre>
            </li>
          </ol>
          <div class="actions">
            <Button kind="secondary" onClick={() => setToken(null)}>
              Done, hide the token
            </Button>
          </div>
        </section>
      )}
      <ConfirmDialog
        open={confirming}
        title="Regenerate the device token?"
        confirmLabel="Regenerate"
        danger
        onConfirm={() => void regenerate()}
        onCancel={() => setConfirming(false)}
      >
        <p>
          The current token stops working at once. Every device that uses it stops syncing until
          you give it the new token.
        </p>
      </ConfirmDialog>
    </>
  );
}
