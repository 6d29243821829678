// Bundles the dashboard into OUTDIR (default dist/): index.html, favicon.svg and the hashed
// script and style sheet under _app/immutable/, which the server caches for a year.
// The page gets no inline script, so the server's policy is script-src 'self' alone.
// Fails when the first page's script, compressed, exceeds the budget.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] ?? join(here, 'dist'));
const scriptBudget = 150 * 1024; // compressed bytes of script for the first page

rmSync(outDir, { recursive: true, force: true });
const immutable = join(outDir, '_app', 'immutable');
mkdirSync(immutable, { recursive: true });

const pkg = JSON.parse(readFileSync(join(here, 'package.json'), 'utf8'));
const result = await build({
  absWorkingDir: here,
  entryPoints: { app: 'src/main.tsx' },
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['es2020', 'chrome100', 'firefox100', 'safari15'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  outdir: immutable,
  entryNames: '[name]-[hash]',
  assetNames: '[name]-[hash]',
  define: { __DASHBOARD_VERSION__: JSON.stringify(pkg.version) },
  metafile: true,
  logLevel: 'warning',
});

const outputs = Object.entries(result.metafile.outputs);
const entry = outputs.find(([, o]) => o.entryPoint === 'src/main.tsx');
if (!entry) throw new Error('build: no script for src/main.tsx');
const [script, { cssBundle }] = entry;
const href = (file) => '/' + relative(outDir, resolve(here, file)).split('\\').join('/');
const tags = [`<script type="module" src="${href(script)}"></script>`];
if (cssBundle) tags.unshift(`<link rel="stylesheet" href="${href(cssBundle)}">`);

const page = readFileSync(join(here, 'page.html'), 'utf8');
if (!page.includes('<!-- assets -->')) throw new Error('build: page.html lacks <!-- assets -->');
writeFileSync(join(outDir, 'index.html'), page.replace('<!-- assets -->', tags.join('\n')));
for (const name of readdirSync(join(here, 'public'))) {
  copyFileSync(join(here, 'public', name), join(outDir, name));
}

let scriptBytes = 0;
for (const [file] of outputs) {
  const size = gzipSync(readFileSync(resolve(here, file))).length;
  if (file.endsWith('.js')) scriptBytes += size;
  console.log(`webapp: ${basename(file)} ${(size / 1024).toFixed(1)} KiB compressed`);
}
if (scriptBytes > scriptBudget) {
  console.error(`webapp: ${scriptBytes} bytes of compressed script, over the budget of ${scriptBudget}`);
  process.exit(1);
}
