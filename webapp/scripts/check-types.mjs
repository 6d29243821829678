// Checks src/types.ts against the server's OpenAPI document (src/app/openapi.json): every
// exported interface names the schema it mirrors in a `@schema Name` tag (`Name.key` for an
// object inside one; `@partial` when it declares only some of the schema's properties), and each
// of its properties must match that schema's: present, required alike, of the same type.
//   node scripts/check-types.mjs [TYPES.ts OPENAPI.json]
// tests/types.test.mjs (CTest's webapp_types) runs it over the real files and small cases.
// The TypeScript compiler from node_modules reads the interfaces, so `extends` and aliases count.
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const here = dirname(fileURLToPath(import.meta.url));

// The problems of `source` (the text of types.ts) against `document` (the parsed OpenAPI
// document), one line each; none when they agree.
export function checkTypes(source, document) {
  const fileName = '/types.ts';
  const options = { strict: true, noEmit: true, target: ts.ScriptTarget.ES2020, lib: ['lib.es5.d.ts'] };
  const host = ts.createCompilerHost(options);
  const readDefault = host.getSourceFile.bind(host);
  host.getSourceFile = (name, language, ...rest) =>
    name === fileName ? ts.createSourceFile(name, source, language, true) : readDefault(name, language, ...rest);
  const fileExists = host.fileExists.bind(host);
  host.fileExists = (name) => name === fileName || fileExists(name);
  const program = ts.createProgram([fileName], options, host);
  const checker = program.getTypeChecker();
  const file = program.getSourceFile(fileName);
  const schemas = document.components?.schemas ?? {};
  const problems = [];
  const compared = new Map();

  const syntax = program.getSyntacticDiagnostics(file);
  if (syntax.length > 0) {
    return syntax.map((d) => 'types.ts: ' + ts.flattenDiagnosticMessageText(d.messageText, '\n'));
  }

  for (const decl of file.statements) {
    if (!ts.isInterfaceDeclaration(decl)) continue;
    if (!decl.modifiers?.some((m) => m.kind === ts.SyntaxKind.ExportKeyword)) continue;
    const name = decl.name.text;
    const tags = ts.getJSDocTags(decl);
    const tag = tags.find((t) => t.tagName.text === 'schema');
    const target = typeof tag?.comment === 'string' ? tag.comment.trim() : '';
    if (!target) {
      problems.push(`types.ts ${name}: no @schema tag naming the schema it mirrors`);
      continue;
    }
    const [schemaName, ...path] = target.split('.');
    let schema = schemas[schemaName];
    let where = schemaName;
    for (const key of path) {
      schema = schema && resolveRef(schema).properties?.[key];
      where += '.' + key;
    }
    if (!schema) {
      problems.push(`types.ts ${name}: the document has no schema ${target}`);
      continue;
    }
    const partial = tags.some((t) => t.tagName.text === 'partial');
    compareObject(checker.getTypeAtLocation(decl.name), resolveRef(schema), where, name, partial);
  }
  return problems;

  function resolveRef(schema) {
    for (let seen = 0; schema?.$ref && seen < 32; ++seen) {
      schema = schemas[schema.$ref.replace('#/components/schemas/', '')];
    }
    return schema ?? {};
  }

  function refName(schema, fallback) {
    return schema.$ref ? schema.$ref.replace('#/components/schemas/', '') : fallback;
  }

  function differ(where, tsWhere, text) {
    problems.push(`schema ${where} (types.ts ${tsWhere}): ${text}`);
  }

  function compareObject(type, schema, where, tsWhere, partial) {
    // An interface used in several places is reported once.
    const seen = compared.get(type) ?? new Set();
    if (seen.has(where)) return;
    compared.set(type, seen.add(where));
    if (schema.type !== 'object' || !schema.properties) {
      differ(where, tsWhere, 'an object in types.ts, not in the document');
      return;
    }
    const required = new Set(schema.required ?? []);
    const declared = new Set();
    for (const prop of checker.getPropertiesOfType(type)) {
      const key = prop.getName();
      declared.add(key);
      const propWhere = `${where}, property ${key}`;
      const propTsWhere = `${tsWhere}.${key}`;
      const sub = schema.properties[key];
      if (!sub) {
        differ(propWhere, propTsWhere, 'declared in types.ts, not in the document');
        continue;
      }
      const optional = (prop.flags & ts.SymbolFlags.Optional) !== 0;
      if (optional && required.has(key)) differ(propWhere, propTsWhere, 'optional in types.ts, required in the document');
      if (!optional && !required.has(key)) differ(propWhere, propTsWhere, 'required in types.ts, optional in the document');
      let members = unionMembers(checker.getTypeOfSymbolAtLocation(prop, prop.valueDeclaration ?? prop.declarations[0]));
      if (optional) members = members.filter((m) => m.kind !== 'undefined');
      compareType(members, sub, refName(sub, `${where}.${key}`), propWhere, propTsWhere);
    }
    if (partial) return;
    for (const key of Object.keys(schema.properties)) {
      if (!declared.has(key)) differ(`${where}, property ${key}`, tsWhere, 'in the document, missing from types.ts');
    }
  }

  // `schemaWhere` names the schema an object or array element is compared with; `where` and
  // `tsWhere` name the property being compared, for the messages.
  function compareType(members, schema, schemaWhere, where, tsWhere) {
    schema = resolveRef(schema);
    let nullable = false;
    if (Array.isArray(schema.oneOf) || Array.isArray(schema.anyOf)) {
      const options = schema.oneOf ?? schema.anyOf;
      const others = options.filter((o) => o.type !== 'null');
      nullable = others.length < options.length;
      if (others.length !== 1) {
        differ(where, tsWhere, 'a union of several types in the document, which this check cannot compare');
        return;
      }
      schemaWhere = refName(others[0], schemaWhere);
      schema = resolveRef(others[0]);
    } else if (Array.isArray(schema.type)) {
      nullable = schema.type.includes('null');
      const others = schema.type.filter((t) => t !== 'null');
      schema = { ...schema, type: others.length === 1 ? others[0] : others };
    }
    const hasNull = members.some((m) => m.kind === 'null');
    if (hasNull !== nullable) {
      differ(where, tsWhere, nullable ? 'null in the document, not in types.ts' : 'null in types.ts, not in the document');
    }
    members = members.filter((m) => m.kind !== 'null');
    const shown = members.map((m) => m.text).join(' | ');

    if (schema.enum) {
      const literals = members.filter((m) => m.kind === 'literal').map((m) => m.value);
      const want = [...schema.enum].sort();
      if (literals.length !== members.length || JSON.stringify([...literals].sort()) !== JSON.stringify(want)) {
        differ(where, tsWhere, `${shown} in types.ts, one of ${JSON.stringify(schema.enum)} in the document`);
      }
      return;
    }
    if ('const' in schema) {
      const m = members.length === 1 ? members[0] : null;
      const ok = m && ((m.kind === 'literal' && m.value === schema.const) || m.kind === typeof schema.const);
      if (!ok) differ(where, tsWhere, `${shown} in types.ts, the constant ${JSON.stringify(schema.const)} in the document`);
      return;
    }
    const kind = { string: 'string', integer: 'number', number: 'number', boolean: 'boolean', array: 'array', object: 'object' }[schema.type];
    if (!kind) {
      differ(where, tsWhere, `type ${JSON.stringify(schema.type)} in the document, which this check cannot compare`);
      return;
    }
    if (members.length !== 1 || members[0].kind !== kind) {
      differ(where, tsWhere, `${shown} in types.ts, ${schema.type} in the document`);
      return;
    }
    if (kind === 'array') {
      const items = schema.items ?? {};
      compareType(unionMembers(members[0].element), items, refName(items, `${schemaWhere}[]`), `${where}[]`, `${tsWhere}[]`);
    } else if (kind === 'object') {
      compareObject(members[0].type, schema, schemaWhere, tsWhere, false);
    }
  }

  // A type as the members of its union, `boolean` kept whole.
  function unionMembers(type) {
    const parts = type.isUnion() ? type.types : [type];
    const out = [];
    let booleans = 0;
    for (const t of parts) {
      const text = checker.typeToString(t);
      if (t.flags & ts.TypeFlags.BooleanLiteral) {
        ++booleans;
        out.push({ kind: 'literal', value: text === 'true', text });
      } else if (t.flags & ts.TypeFlags.Null) out.push({ kind: 'null', text });
      else if (t.flags & ts.TypeFlags.Undefined) out.push({ kind: 'undefined', text });
      else if (t.flags & ts.TypeFlags.String) out.push({ kind: 'string', text });
      else if (t.flags & ts.TypeFlags.Number) out.push({ kind: 'number', text });
      else if (t.flags & ts.TypeFlags.Boolean) out.push({ kind: 'boolean', text });
      else if (t.isStringLiteral() || t.isNumberLiteral()) out.push({ kind: 'literal', value: t.value, text });
      else if (checker.isArrayType(t)) out.push({ kind: 'array', element: checker.getTypeArguments(t)[0], text });
      else if (t.flags & ts.TypeFlags.Object) out.push({ kind: 'object', type: t, text });
      else out.push({ kind: 'other', text });
    }
    if (booleans === 2) {
      return [...out.filter((m) => !(m.kind === 'literal' && typeof m.value === 'boolean')), { kind: 'boolean', text: 'boolean' }];
    }
    return out;
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const typesPath = resolve(process.argv[2] ?? join(here, '..', 'src', 'types.ts'));
  const documentPath = resolve(process.argv[3] ?? join(here, '..', '..', 'src', 'app', 'openapi.json'));
  const problems = checkTypes(readFileSync(typesPath, 'utf8'), JSON.parse(readFileSync(documentPath, 'utf8')));
  for (const p of problems) console.error('check-types: ' + p);
  if (problems.length > 0) {
    console.error(`check-types: ${typesPath} differs from ${documentPath}`);
    process.exit(1);
  }
}
