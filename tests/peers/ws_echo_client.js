// A WebSocket client (npm `ws`) that sends messages and checks each echo.
//
//   node ws_echo_client.js <url> [count] [host-header]
//
// Sends `count` text and binary messages of growing size, waits for each echo, and prints
// "ok <count>" on success; exits 1 with the reason otherwise.
'use strict';

const crypto = require('crypto');
const WebSocket = require('ws');

const [url, countText, host] = process.argv.slice(2);
const count = Number(countText || 5);
const options = host ? { headers: { Host: host } } : {};
const ws = new WebSocket(url, options);
const fail = (why) => { console.error(`fail: ${why}`); process.exit(1); };
setTimeout(() => fail('timed out'), 20000).unref();

let sent = 0;
let expected = null;
const sendNext = () => {
  if (sent === count) {
    console.log(`ok ${count}`);
    ws.close();
    return;
  }
  const binary = sent % 2 === 1;
  const payload = crypto.randomBytes(16 << sent);
  expected = { binary, data: binary ? payload : payload.toString('hex') };
  ws.send(expected.data, { binary });
  sent++;
};
ws.on('open', sendNext);
ws.on('message', (data, isBinary) => {
  if (isBinary !== expected.binary) return fail('message type changed');
  const got = isBinary ? Buffer.from(data) : data.toString();
  const same = isBinary ? got.equals(expected.data) : got === expected.data;
  if (!same) return fail(`echo ${sent} differs`);
  sendNext();
});
ws.on('error', (err) => fail(err.message));
ws.on('unexpected-response', (req, res) => fail(`status ${res.statusCode}`));
