// Validates every object of Kubernetes YAML files against the Kubernetes API object
// schemas of the `kubernetes-models` package (the schemas of the API's OpenAPI description,
// one model per apiVersion and kind).
//
//   node validate.js NODE_MODULES_DIR FILE...
//
// Prints "ok KIND/NAME" for each valid object and "invalid KIND/NAME: ..." with the schema's
// complaints for each other one; exits 1 when any object is invalid, of an unknown apiVersion
// or kind, or when a file does not parse (read as YAML 1.1, as the API server's client does).
"use strict";

const fs = require("fs");
const path = require("path");

const [modules, ...files] = process.argv.slice(2);
if (!modules || files.length === 0) {
  console.error("usage: node validate.js NODE_MODULES_DIR FILE...");
  process.exit(2);
}
const YAML = require(path.join(modules, "yaml"));
const modelsRoot = path.join(modules, "kubernetes-models");

// The model class of an object: kubernetes-models/<apiVersion>/<Kind>.
function modelOf(apiVersion, kind) {
  if (typeof apiVersion !== "string" || typeof kind !== "string") return null;
  if (!/^[A-Za-z0-9.\-/]+$/.test(apiVersion) || !/^[A-Za-z]+$/.test(kind)) return null;
  const file = path.join(modelsRoot, apiVersion, kind + ".js");
  if (!fs.existsSync(file)) return null;
  return require(file)[kind] || null;
}

let failed = false;
for (const file of files) {
  const docs = YAML.parseAllDocuments(fs.readFileSync(file, "utf8"), { version: "1.1" });
  let count = 0;
  for (const doc of docs) {
    if (doc.errors.length > 0) {
      console.log(`${file}: does not parse: ${doc.errors.map((e) => e.message).join("; ")}`);
      failed = true;
      continue;
    }
    const obj = doc.toJS();
    if (obj === null || obj === undefined) continue;  // an empty document
    count++;
    const name = `${obj.kind}/${obj.metadata && obj.metadata.name}`;
    const Model = modelOf(obj.apiVersion, obj.kind);
    if (!Model) {
      console.log(`${file}: unknown apiVersion "${obj.apiVersion}" or kind "${obj.kind}"`);
      failed = true;
      continue;
    }
    try {
      new Model(obj).validate();
      console.log(`ok ${name}`);
    } catch (e) {
      const details = Array.isArray(e.errors)
        ? e.errors.map((x) => `${x.instancePath || "/"} ${x.message}`).join("; ")
        : String(e.message || e);
      console.log(`invalid ${name}: ${details}`);
      failed = true;
    }
  }
  if (count === 0) {
    console.log(`${file}: no objects`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
