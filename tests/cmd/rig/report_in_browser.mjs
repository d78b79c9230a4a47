// Draws report.html from a fixture report.json with `rig html`, loads it in
// headless Chromium over the DevTools protocol (through a pipe: no port), and
// fails on a console error, an uncaught exception, any request that leaves
// the file, a chart with nothing drawn, or a screenshot that is blank.
//
//   node report_in_browser.mjs RIG REPORT_JSON WORK_DIR

import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const [rig, fixture, work] = process.argv.slice(2);
const charts = 9;  // two of the openings, six over the run's time, one latency distribution

function fail(message) {
  console.error("FAIL: " + message);
  process.exit(1);
}

fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
fs.copyFileSync(fixture, path.join(work, "report.json"));
execFileSync(rig, ["html", work], { stdio: "inherit" });
const page = "file://" + path.resolve(work, "report.html");

const browser = spawn("chromium", ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--remote-debugging-pipe", "--user-data-dir=" + path.join(work, "profile"),
                                   "about:blank"],
                      { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
browser.on("error", (error) => fail("cannot start chromium (scripts/setup installs it): " + error.message));
let browserLog = "";
browser.stderr.on("data", (d) => { browserLog += d; });
browser.on("exit", (code) => { if (!done) fail("chromium ended early (" + code + "):\n" + browserLog); });
const limit = setTimeout(() => fail("no answer from chromium within 120 s:\n" + browserLog), 120_000);
let done = false;

// DevTools messages over the pipe: JSON, each ended by a NUL byte.
let nextId = 1;
const pending = new Map();
const listeners = [];
let buffered = "";
browser.stdio[4].on("data", (chunk) => {
  buffered += chunk.toString("utf8");
  let end;
  while ((end = buffered.indexOf("\0")) >= 0) {
    const message = JSON.parse(buffered.slice(0, end));
    buffered = buffered.slice(end + 1);
    if (message.id && pending.has(message.id)) {
      const { resolve, reject } = pending.get(message.id);
      pending.delete(message.id);
      message.error ? reject(new Error(JSON.stringify(message.error))) : resolve(message.result);
    } else {
      for (const listen of listeners) listen(message);
    }
  }
});
function send(method, params = {}, sessionId) {
  const id = nextId++;
  browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

const complaints = [];
listeners.push(({ method, params }) => {
  if (method === "Runtime.exceptionThrown") complaints.push("exception: " + JSON.stringify(params.exceptionDetails));
  if (method === "Runtime.consoleAPICalled" && (params.type === "error" || params.type === "assert"))
    complaints.push("console " + params.type + ": " + JSON.stringify(params.args));
  if (method === "Log.entryAdded" && params.entry.level === "error") complaints.push("log: " + params.entry.text);
  if (method === "Network.requestWillBeSent" && !params.request.url.startsWith("file://"))
    complaints.push("request outside the file: " + params.request.url);
});

const { targetId } = await send("Target.createTarget", { url: "about:blank" });
const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
for (const domain of ["Runtime", "Log", "Page", "Network"]) await send(domain + ".enable", {}, sessionId);
await send("Emulation.setDeviceMetricsOverride", { width: 1000, height: 1400, deviceScaleFactor: 1, mobile: false },
           sessionId);
const loaded = new Promise((resolve) => listeners.push(({ method }) => method === "Page.loadEventFired" && resolve()));
await send("Page.navigate", { url: page }, sessionId);
await loaded;

const check = await send("Runtime.evaluate", {
  returnByValue: true,
  expression: `(() => {
    const svgs = [...document.querySelectorAll("svg.chart")];
    const drawn = svgs.filter((svg) => svg.getBoundingClientRect().width > 300 &&
      [...svg.querySelectorAll(".line")].some((l) => { const b = l.getBBox(); return b.width > 0 || b.height > 0; }));
    return { charts: svgs.length, drawn: drawn.length, empty: document.querySelectorAll("svg .empty").length,
             title: document.title, scripts: document.scripts.length,
             verdict: document.querySelector(".verdict h2")?.textContent };
  })()`,
}, sessionId);
const seen = check.result.value;
if (seen.charts !== charts) complaints.push("charts: " + seen.charts + ", expected " + charts);
if (seen.drawn !== seen.charts) complaints.push("charts with a line drawn: " + seen.drawn + " of " + seen.charts);
if (seen.empty !== 0) complaints.push(seen.empty + " charts say no data");
if (seen.scripts !== 0) complaints.push("the page has " + seen.scripts + " scripts");
if (seen.verdict !== "FAILED") complaints.push("verdict " + seen.verdict + ", the fixture's is FAILED");

const shot = await send("Page.captureScreenshot", { format: "png" }, sessionId);
const png = Buffer.from(shot.data, "base64");
fs.writeFileSync(path.join(work, "screenshot.png"), png);
const inked = inkedShare(png);
if (!(inked > 0.02)) complaints.push("the screenshot is blank: " + (inked * 100).toFixed(2) + "% of pixels not white");

done = true;
clearTimeout(limit);
await send("Browser.close").catch(() => {});
if (complaints.length) fail(complaints.join("\n"));
console.log("report.html: " + seen.charts + " charts drawn, " + (inked * 100).toFixed(1) +
            "% of the screenshot inked, no console error");

// The share of a PNG's pixels that are not near white (8-bit RGB or RGBA).
function inkedShare(file) {
  const width = file.readUInt32BE(16), height = file.readUInt32BE(20);
  const depth = file[24], colour = file[25];
  if (depth !== 8 || (colour !== 2 && colour !== 6)) fail("unexpected PNG format " + depth + "/" + colour);
  const channels = colour === 6 ? 4 : 3;
  const chunks = [];
  for (let at = 8; at < file.length;) {
    const length = file.readUInt32BE(at), type = file.toString("ascii", at + 4, at + 8);
    if (type === "IDAT") chunks.push(file.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  let previous = Buffer.alloc(stride), inked = 0;
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const row = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? row[i - channels] : 0, b = previous[i], c = i >= channels ? previous[i - channels] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      row[i] = (row[i] + predictor) & 0xff;
    }
    for (let x = 0; x < stride; x += channels) {
      if (row[x] < 235 || row[x + 1] < 235 || row[x + 2] < 235) ++inked;
    }
    previous = row;
  }
  return inked / (width * height);
}
