#!/usr/bin/env node
// Stands in for the user's browser during `vantro login`: started by the client as
// `$BROWSER URL`, it opens the login page in headless Chromium, signs in with the account token
// from $LOGIN_ACCOUNT_TOKEN and approves, like a person would. Standard output belongs to the
// client's console, so nothing is printed there: the result goes to $LOGIN_RESULT_FILE as JSON
// {url, status, heading, message, noScriptForm} and failures to stderr (exit 1). With
// $LOGIN_GO_FILE set, the approval waits until that file exists.
// Chromium comes from $CHROMIUM_PATH (default /usr/bin/chromium).
"use strict";

const fs = require("fs");
const { chromium } = require("playwright-core");

async function main() {
  const url = process.argv[2];
  const token = process.env.LOGIN_ACCOUNT_TOKEN || "";
  const out = process.env.LOGIN_RESULT_FILE || "";
  if (!url || !token || !out)
    throw new Error("usage: LOGIN_ACCOUNT_TOKEN=.. LOGIN_RESULT_FILE=.. cli_login_browser.js URL");
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    args: ["--no-sandbox"],
  });
  try {
    // The page must work without JavaScript.
    const context = await browser.newContext({ javaScriptEnabled: false });
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    await page.goto(url);
    const noScriptForm = (await page.locator("form[method=post] #token").count()) === 1;
    await page.fill("#token", token);
    // The test may hold the approval back until it has seen what it waits for.
    const go = process.env.LOGIN_GO_FILE || "";
    const deadline = Date.now() + 60000;
    while (go && !fs.existsSync(go)) {
      if (Date.now() > deadline) throw new Error("no go-ahead within 60 s");
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/cli-login")),
      page.click("#approve"),
    ]);
    await page.waitForSelector("#message");
    const result = {
      url,
      status: response ? response.status() : 0,
      heading: (await page.textContent("h1")) || "",
      message: (await page.locator("#message").count()) ? await page.textContent("#message") : "",
      noScriptForm,
    };
    fs.writeFileSync(out + ".tmp", JSON.stringify(result));
    fs.renameSync(out + ".tmp", out);
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  process.stderr.write(`cli_login_browser: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
