#!/usr/bin/env node
// Drives the inspector's web page in headless Chromium the way a person would:
// waits for the list, opens requests one after the other, takes a screenshot of
// each and prints what the page shows as one JSON object on stdout.
//
//   node inspector_browser.js --url http://127.0.0.1:PORT/ --select-path TEXT
//        [--select-path TEXT ...] [--min-rows N] [--screenshot FILE.png] [--timeout-ms MS]
//
// Output: {rows:[{id, method, path, statusText, meta}],
//          details:[{heading, subtitle, requestHeaders, responseHeaders, requestBody,
//                    responseBody, requestBodyTruncated, responseBodyTruncated, error}, ...],
//          pageErrors:[...], injected, foreignElements}
// One detail per --select-path, in order; the screenshot of the first goes to FILE.png,
// of the Nth to FILE-N.png.
// Exits 1 with a message on stderr when a step fails or the page never shows the rows.
// Chromium comes from $CHROMIUM_PATH (default /usr/bin/chromium).
"use strict";

const { chromium } = require("playwright-core");

function parseArgs(argv) {
  const opts = { url: "", selectPaths: [], minRows: 1, screenshot: "", timeoutMs: 15000 };
  const names = {
    "--url": "url", "--select-path": "selectPaths", "--min-rows": "minRows",
    "--screenshot": "screenshot", "--timeout-ms": "timeoutMs",
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = names[argv[i]];
    if (!key || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    if (Array.isArray(opts[key])) opts[key].push(argv[i + 1]);
    else opts[key] = argv[i + 1];
  }
  opts.minRows = Number(opts.minRows);
  opts.timeoutMs = Number(opts.timeoutMs);
  if (!opts.url || !opts.selectPaths.length) throw new Error("--url and --select-path are required");
  if (!Number.isInteger(opts.minRows) || opts.minRows < 0) throw new Error("--min-rows takes a whole number");
  if (!(opts.timeoutMs > 0)) throw new Error("--timeout-ms takes a positive number");
  return opts;
}

// Runs in the page: the id of the newest finished row whose path contains the text.
function finishedRowId([text, minRows]) {
  const rows = document.querySelectorAll("#entries .entry-row");
  if (rows.length < minRows) return null;
  for (const row of rows) {
    const path = row.querySelector(".path");
    if (path && path.textContent.includes(text) && !row.classList.contains("pending")) {
      return row.getAttribute("data-id");
    }
  }
  return null;
}

// Runs in the page: everything the caller checks, read back from the rendered DOM.
function readPage() {
  const text = (root, sel) => {
    const el = root.querySelector(sel);
    return el ? el.textContent : null;
  };
  const pairs = (sel) => Array.from(document.querySelectorAll(`${sel} tr`), (tr) =>
    Array.from(tr.children, (cell) => cell.textContent));
  const bodyCut = (sel) => {
    const pre = document.querySelector(sel);
    const mark = pre && pre.parentElement.querySelector(".truncated");
    return mark ? mark.textContent : null;
  };
  const rows = Array.from(document.querySelectorAll("#entries .entry-row"), (row) => ({
    id: Number(row.getAttribute("data-id")),
    method: text(row, ".method"),
    path: text(row, ".path"),
    statusText: text(row, ".status"),
    meta: text(row, ".meta"),
  }));
  const detail = {
    heading: text(document, "#detail-heading"),
    subtitle: text(document, "#detail-subtitle"),
    requestHeaders: pairs("#request-headers"),
    responseHeaders: pairs("#response-headers"),
    requestBody: text(document, "#request-body"),
    responseBody: text(document, "#response-body"),
    requestBodyTruncated: bodyCut("#request-body"),
    responseBodyTruncated: bodyCut("#response-body"),
    error: text(document, "#error"),
  };
  const foreign = document.querySelectorAll(
    "#list-pane img, #list-pane script, #list-pane svg, #detail img, #detail script, #detail svg");
  return { rows, detail, injected: window.__pwned !== undefined, foreignElements: foreign.length };
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const deadline = Date.now() + opts.timeoutMs;
  const remaining = () => Math.max(1, deadline - Date.now());

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    args: ["--no-sandbox"],
    timeout: remaining(),
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const pageErrors = [];
    page.on("pageerror", (err) => pageErrors.push(String(err && err.message || err)));

    await page.goto(opts.url, { timeout: remaining() });
    let seen;
    const details = [];
    for (const [index, selectPath] of opts.selectPaths.entries()) {
      let id;
      try {
        const handle = await page.waitForFunction(finishedRowId, [selectPath, opts.minRows],
          { timeout: remaining(), polling: 100 });
        id = await handle.jsonValue();
      } catch (err) {
        const shown = await page.locator("#entries .entry-row").count().catch(() => "?");
        throw new Error(`no finished row with path containing ${JSON.stringify(selectPath)} ` +
          `among at least ${opts.minRows} rows (page shows ${shown}): ${err.message}`);
      }

      await page.click(`#entries .entry-row[data-id="${id}"]`, { timeout: remaining() });
      const state = await page.waitForFunction((want) => {
        const detail = document.getElementById("detail");
        const done = detail.getAttribute("data-id") === want &&
          detail.getAttribute("data-state") !== "loading";
        return done && detail.getAttribute("data-state");
      }, id, { timeout: remaining(), polling: 50 });
      if ((await state.jsonValue()) !== "loaded") {
        throw new Error(`detail of entry ${id} did not load: ${await page.textContent("#detail")}`);
      }

      if (opts.screenshot) {
        const file = index === 0 ? opts.screenshot
          : opts.screenshot.replace(/(\.png)?$/, `-${index + 1}.png`);
        await page.screenshot({ path: file, fullPage: true, timeout: remaining() });
      }
      seen = await page.evaluate(readPage);
      details.push(seen.detail);
    }
    const { rows, injected, foreignElements } = seen;
    process.stdout.write(JSON.stringify({ rows, details, pageErrors, injected, foreignElements }) + "\n");
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  process.stderr.write(`inspector_browser: ${err && err.message || err}\n`);
  process.exit(1);
});
