#!/usr/bin/env node
// Drives the inspector's page in headless Chromium through replay and its neighbours, the way a
// developer would, then plays a page of another origin that tries to trigger a replay.
//
//   node inspector_replay_browser.js --url http://127.0.0.1:PORT/ --foreign-url URL
//        [--screenshot FILE.png] [--timeout-ms MS]
//
// Expects entries for POST /upload, GET /echo/alpha and a WebSocket session at /ws (newest
// first: /ws, /echo/alpha, /upload). Prints one JSON object on stdout:
//   {filtered, filterFocused, keyboardHeading, websocketMessages, replayedResponse,
//    replayedMeta, editedResponse, keyReplayAdded, foreign:{jsonFetch, noCorsFetch, formPost},
//    pageErrors}
// Exits 1 with a message on stderr when a step fails.
'use strict';

const {chromium} = require('playwright-core');

function parseArgs(argv) {
  const opts = {url: '', foreignUrl: '', screenshot: '', timeoutMs: 60000};
  const names = {
    '--url': 'url',
    '--foreign-url': 'foreignUrl',
    '--screenshot': 'screenshot',
    '--timeout-ms': 'timeoutMs'
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = names[argv[i]];
    if (!key || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    opts[key] = argv[i + 1];
  }
  opts.timeoutMs = Number(opts.timeoutMs);
  if (!opts.url || !opts.foreignUrl) throw new Error('--url and --foreign-url are required');
  return opts;
}

const rowPaths = () =>
    Array.from(document.querySelectorAll('#entries .entry-row .path'), (el) => el.textContent);

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const deadline = Date.now() + opts.timeoutMs;
  const left = () => Math.max(1, deadline - Date.now());
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--no-sandbox'],
    timeout: left(),
  });
  const out = {pageErrors: []};
  try {
    const page = await browser.newPage({viewport: {width: 1280, height: 900}});
    page.on('pageerror', (err) => out.pageErrors.push(String(err && err.message || err)));
    await page.goto(opts.url, {timeout: left()});
    const step = async (what, fn) => {
      try {
        return await fn();
      } catch (err) {
        throw new Error(`${what}: ${err.message}`);
      }
    };
    const waitRows = (n) => page.waitForFunction(
        (min) => document.querySelectorAll('#entries .entry-row').length >= min, n,
        {timeout: left(), polling: 50});
    // The detail pane once it shows entry `id` (any entry when null).
    const waitDetail = (id) => page.waitForFunction((want) => {
      const d = document.getElementById('detail');
      return d.getAttribute('data-state') === 'loaded' &&
          (want === null || d.getAttribute('data-id') === want);
    }, id, {timeout: left(), polling: 50});
    const responseText = () => page.textContent('#response-body');
    const newestId = () => page.getAttribute('#entries .entry-row', 'data-id');

    await step('rows', () => waitRows(3));

    // The filter: the body or path text, matched by the inspector.
    await step('filter', async () => {
      await page.keyboard.press('/');
      out.filterFocused = await page.evaluate(() => document.activeElement.id === 'filter');
      await page.keyboard.type('alpha');
      await page.waitForFunction(() => {
        const rows = document.querySelectorAll('#entries .entry-row .path');
        return rows.length === 1;
      }, null, {timeout: left(), polling: 50});
      out.filtered = await page.evaluate(rowPaths);
      await page.fill('#filter', '');
      await page.keyboard.press('Escape');
      await waitRows(3);
    });

    // The keyboard: j to the newest, j to the next, k back, j again, Enter opens it.
    await step('keyboard', async () => {
      await page.click('header');
      for (const key of ['j', 'j', 'k', 'j', 'Enter']) await page.keyboard.press(key);
      await waitDetail(null);
      out.keyboardHeading = (await page.textContent('#detail-heading')).replace(/\s+/g, ' ').trim();
    });

    // The WebSocket session's messages.
    await step('websocket', async () => {
      await page.click('#entries .entry-row:has(.path:text-is("/ws"))');
      await page.waitForSelector('#websocket-messages', {timeout: left()});
      out.websocketMessages = await page.evaluate(
          () => Array.from(
              document.querySelectorAll('#websocket-messages tr'),
              (tr) => Array.from(tr.children, (td) => td.textContent)));
    });

    // Replay the upload as recorded, then edited.
    const upload = '#entries .entry-row:has(.path:text-is("/upload"))';
    await step('replay', async () => {
      const before = await newestId();
      await page.click(upload);
      await page.waitForSelector('#replay-button', {timeout: left()});
      await page.click('#replay-button');
      await page.waitForFunction((old) => {
        const d = document.getElementById('detail');
        const row = document.querySelector('#entries .entry-row');
        return row && row.getAttribute('data-id') !== old &&
            d.getAttribute('data-state') === 'loaded' &&
            d.getAttribute('data-id') === row.getAttribute('data-id');
      }, before, {timeout: left(), polling: 50});
      out.replayedResponse = await responseText();
      out.replayedMeta = await page.textContent('#entries .entry-row .meta');
      if (opts.screenshot) await page.screenshot({path: opts.screenshot, fullPage: true});
    });
    await step('edit and replay', async () => {
      const before = await newestId();
      await page.click(`${upload} >> nth=-1`);
      await waitDetail(null);
      await page.click('#edit-button');
      await page.fill('#replay-body', 'edited in the browser');
      await page.click('#replay-send');
      await page.waitForFunction((old) => {
        const d = document.getElementById('detail');
        const row = document.querySelector('#entries .entry-row');
        return row && row.getAttribute('data-id') !== old &&
            d.getAttribute('data-id') === row.getAttribute('data-id') &&
            d.getAttribute('data-state') === 'loaded';
      }, before, {timeout: left(), polling: 50});
      out.editedResponse = await responseText();
    });
    await step('r replays', async () => {
      const count = await page.locator('#entries .entry-row').count();
      await page.click('header');
      await page.keyboard.press('r');
      await waitRows(count + 1);
      out.keyReplayAdded = true;
    });

    // Another origin's page: a JSON fetch needs a preflight the inspector never grants; a
    // no-cors fetch and a form can only send what the inspector refuses.
    await step('foreign origin', async () => {
      const foreign = await browser.newPage();
      await foreign.goto(opts.foreignUrl, {timeout: left()});
      const target = opts.url.replace(/\/$/, '') + '/api/entries/1/replay';
      out.foreign = await foreign.evaluate(async (url) => {
        const result = {};
        try {
          await fetch(
              url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});
          result.jsonFetch = 'sent';
        } catch (err) {
          result.jsonFetch = 'blocked';
        }
        try {
          await fetch(url, {
            method: 'POST',
            mode: 'no-cors',
            headers: {'Content-Type': 'text/plain'},
            body: '{}'
          });
          result.noCorsFetch = 'opaque';
        } catch (err) {
          result.noCorsFetch = 'blocked';
        }
        return result;
      }, target);
      // A form posts from the foreign page and navigates to the inspector's answer.
      await foreign.evaluate((url) => {
        const form = document.createElement('form');
        form.method = 'POST';
        form.action = url;
        form.enctype = 'text/plain';
        const field = document.createElement('input');
        field.name = '{"x":"';
        field.value = '1"}';
        form.appendChild(field);
        document.body.appendChild(form);
        form.submit();
      }, target);
      await foreign.waitForURL(target, {timeout: left()});
      out.foreign.formPost = await foreign.textContent('body');
    });
    process.stdout.write(JSON.stringify(out) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  process.stderr.write(`inspector_replay_browser: ${err && err.message || err}\n`);
  process.exit(1);
});
