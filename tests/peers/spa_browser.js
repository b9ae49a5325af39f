#!/usr/bin/env node
// Drives a small single-page app in headless Chromium: loads it, follows a client-side route
// with history.pushState, then reloads that route, which the server must answer with the app.
//
//   node spa_browser.js --url http://HOST:PORT/ [--timeout-ms MS]
//
// Output: {first, afterClick, afterReload, reloadStatus, pageErrors:[...]} on stdout, where the
// texts are what the app's #view shows. Exits 1 with a message on stderr when a step fails.
// Chromium comes from $CHROMIUM_PATH (default /usr/bin/chromium).
'use strict';

const {chromium} = require('playwright-core');

async function main() {
  const args = process.argv.slice(2);
  const opts = {url: '', timeoutMs: 30000};
  for (let i = 0; i < args.length; i += 2) {
    if (args[i] === '--url')
      opts.url = args[i + 1];
    else if (args[i] === '--timeout-ms')
      opts.timeoutMs = Number(args[i + 1]);
    else
      throw new Error(`bad argument ${args[i]}`);
  }
  if (!opts.url) throw new Error('--url is required');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--no-sandbox', '--host-resolver-rules=MAP * 127.0.0.1'],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(opts.timeoutMs);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const view = () => page.textContent('#view');
    await page.goto(opts.url);
    await page.waitForFunction(() => document.querySelector('#view').textContent !== '');
    const first = await view();
    await page.click('#go');
    await page.waitForFunction(
        () => document.querySelector('#view').textContent.endsWith('/app/route'));
    const afterClick = await view();
    const reloaded = await page.reload();
    await page.waitForFunction(() => document.querySelector('#view').textContent !== '');
    const afterReload = await view();
    process.stdout.write(JSON.stringify({
      first,
      afterClick,
      afterReload,
      reloadStatus: reloaded ? reloaded.status() : 0,
      pageErrors,
    }) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
