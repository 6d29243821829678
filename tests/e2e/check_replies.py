#!/usr/bin/env python3
"""Checks recorded replies against the OpenAPI document that the server published.

Usage: check_replies.py DOCUMENT REPLIES
The document itself must satisfy the JSON Schema of OpenAPI 3.1 documents (oas_3_1_schema.json
beside this script: the OpenAPI Initiative's, Apache License 2.0, without its annotations), and
each of its component schemas the JSON Schema 2020-12 meta-schema; each example of a body must fit its schema.
REPLIES is a JSON array of {"method", "path" (the document's template), "status",
"contentType", "body" (the parsed reply, or null when it had none)}. Each reply must be a
documented response of its operation, under its exact content type, and its body must satisfy
that response's schema (JSON Schema 2020-12). Prints one line per failure; exit status 1 if any.
"""
import json
import os
import sys

try:
    import jsonschema
except ImportError:
    sys.exit(f"check_replies: {sys.executable} has no jsonschema module; scripts/deps installs "
             "python3-jsonschema for the system's python3")

if not hasattr(jsonschema, "Draft202012Validator"):
    sys.exit("check_replies: python3-jsonschema 4.0 or later is needed for JSON Schema 2020-12")


def pointer(*parts):
    return "#/" + "/".join(str(p).replace("~", "~0").replace("/", "~1") for p in parts)


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        target = doc
        for part in node["$ref"][2:].split("/"):
            target = target[part.replace("~1", "/").replace("~0", "~")]
        node = target
    return node


def check(doc, reply):
    where = f'{reply["method"]} {reply["path"]} -> {reply["status"]}'
    op = doc["paths"].get(reply["path"], {}).get(reply["method"].lower())
    if op is None:
        return f"{where}: no such operation in the document"
    status = str(reply["status"])
    if status not in op["responses"]:
        return f"{where}: status not documented"
    response = resolve(doc, op["responses"][status])
    content = response.get("content")
    if not content:
        if reply["body"] is not None:
            return f"{where}: documented without a body, but the reply has one"
        return None
    media = content.get(reply["contentType"])
    if media is None:
        return f'{where}: content type {reply["contentType"]!r} not among {sorted(content)}'
    # The whole document is the root, so the schemas' "#/components/..." references resolve.
    root = dict(doc)
    root["$ref"] = pointer("paths", reply["path"], reply["method"].lower(), "responses",
                           status, "content", reply["contentType"], "schema")
    if "$ref" in op["responses"][status]:
        root["$ref"] = op["responses"][status]["$ref"] + pointer(
            "content", reply["contentType"], "schema")[1:]
    errors = sorted(jsonschema.Draft202012Validator(root).iter_errors(reply["body"]),
                    key=lambda e: list(e.absolute_path))
    if errors:
        return "\n".join(f'{where}: at /{"/".join(map(str, e.absolute_path))}: {e.message}'
                         for e in errors)
    return None


def check_document(doc):
    here = os.path.dirname(os.path.abspath(__file__))
    oas = json.load(open(os.path.join(here, "oas_3_1_schema.json"), encoding="utf-8"))
    failures = [f'document: at /{"/".join(map(str, e.absolute_path))}: {e.message}'
                for e in jsonschema.Draft202012Validator(oas).iter_errors(doc)]
    meta = jsonschema.Draft202012Validator(jsonschema.Draft202012Validator.META_SCHEMA)
    for name, schema in doc.get("components", {}).get("schemas", {}).items():
        failures += [f"document: schema {name}: {e.message}" for e in meta.iter_errors(schema)]
    if failures:
        return failures
    # Every example of a request or reply body fits the schema beside it.
    def media(where, node):
        for ct, m in node.get("content", {}).items():
            if "example" in m:
                yield f"{where} {ct}", m["schema"], m["example"]
    bodies = []
    for path, item in doc["paths"].items():
        for method, op in item.items():
            where = f"{method.upper()} {path}"
            bodies += media(where + " request", resolve(doc, op.get("requestBody", {})))
            for status, r in op["responses"].items():
                bodies += media(f"{where} -> {status}", resolve(doc, r))
    for where, schema, example in bodies:
        root = dict(doc, **{"$ref": "#/x-example-schema", "x-example-schema": schema})
        failures += [f"document: example of {where}: {e.message}"
                     for e in jsonschema.Draft202012Validator(root).iter_errors(example)]
    return failures


def main():
    doc = json.load(open(sys.argv[1], encoding="utf-8"))
    replies = json.load(open(sys.argv[2], encoding="utf-8"))
    failures = check_document(doc)
    # Replies are only checked against a sound document: a broken schema would make them fail
    # for reasons of its own.
    if not failures:
        failures = [f for f in (check(doc, r) for r in replies) if f]
    for f in failures:
        print(f)
    print(f"check_replies: {len(replies)} replies, {len(failures)} findings")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
