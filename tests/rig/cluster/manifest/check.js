// Checks Kubernetes manifests (YAML files, several documents each) against
// the API schema of kubernetes-models, and also fails on keys the schema does
// not know: a cluster ignores a misspelt key without a word, so a manifest
// that passes the schema alone may still lose a setting.
//
//   node check.js FILE...        (exit 0: every document passes)
"use strict";
const fs = require("fs");
const yaml = require("js-yaml");

// The model class of a document's kind, found by its apiVersion ("batch/v1"
// is the module kubernetes-models/batch/v1, "v1" the core group's).
function modelOf(document) {
  let models;
  try {
    models = require(`kubernetes-models/${document.apiVersion}`);
  } catch {
    return null;
  }
  return models[document.kind] || null;
}

// A copy of the value whose objects note which keys the schema's validator
// reads, and whether it lists them all (as it does for a map such as labels).
function watched(value, path, visits) {
  if (value === null || typeof value !== "object") return value;
  const visit = { path, keys: Array.isArray(value) ? [] : Object.keys(value), read: new Set(), listed: false };
  visits.push(visit);
  const copy = Array.isArray(value)
    ? value.map((item, i) => watched(item, `${path}[${i}]`, visits))
    : Object.fromEntries(Object.entries(value).map(([key, item]) => [key, watched(item, `${path}.${key}`, visits)]));
  return new Proxy(copy, {
    get(target, key, receiver) {
      if (typeof key === "string") visit.read.add(key);
      return Reflect.get(target, key, receiver);
    },
    has(target, key) {
      if (typeof key === "string") visit.read.add(key);
      return Reflect.has(target, key);
    },
    ownKeys(target) {
      visit.listed = true;
      return Reflect.ownKeys(target);
    },
  });
}

// The problems of one document: the schema's errors, then every key of an
// object the validator looked into but never asked for.
function problems(document) {
  const Model = modelOf(document);
  if (!Model) return [`unknown kind ${document.kind} of ${document.apiVersion}`];
  const visits = [];
  const found = [];
  try {
    Model.prototype.validate.call(watched(document, "", visits));
  } catch (e) {
    found.push(e.message);
  }
  for (const visit of visits) {
    // An object the validator never entered is below an unknown key, which
    // is reported already.
    if (visit.listed || visit.read.size === 0) continue;
    for (const key of visit.keys) {
      if (!visit.read.has(key)) found.push(`unknown key ${visit.path}.${key}`);
    }
  }
  return found;
}

let failed = false;
for (const file of process.argv.slice(2)) {
  let documents;
  try {
    documents = yaml.loadAll(fs.readFileSync(file, "utf8"));
  } catch (e) {
    console.log(`${file}: ${e.message}`);
    failed = true;
    continue;
  }
  documents = documents.filter((d) => d !== null);
  if (documents.length === 0) {
    console.log(`${file}: no documents`);
    failed = true;
  }
  for (const document of documents) {
    const name = `${file}: ${document.kind} ${document.metadata && document.metadata.name}`;
    const found = problems(document);
    for (const problem of found) console.log(`${name}: ${problem}`);
    if (found.length === 0) console.log(`${name}: ok`);
    failed = failed || found.length > 0;
  }
}
process.exit(failed ? 1 : 0);
