// The server's input rules for accounts, checked before sending so a person
// learns of a mistake at once; the server checks them again.

const utf8 = new TextEncoder();

export function emailProblem(email: string): string | null {
  const e = email.trim().toLowerCase();
  if (!e.includes('@') || utf8.encode(e).length > 254) return 'Enter a valid e-mail address.';
  return null;
}

export function usernameProblem(name: string, required: boolean): string | null {
  const n = name.trim();
  if (!n) return required ? 'Enter a user name.' : null;
  if ([...n].length > 64) return 'The user name can be at most 64 characters long.';
  if (n.includes('@')) return 'The user name cannot contain @.';
  return null;
}

export function passwordProblem(password: string): string | null {
  if ([...password].length < 8) return 'The password must be at least 8 characters long.';
  if (utf8.encode(password).length > 72) return 'The password can be at most 72 bytes long.';
  return null;
}
