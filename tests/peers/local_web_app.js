// A small local web app behind HTTP tunnels, for the end-to-end tests and `make demo`.
//
//   node local_web_app.js [port]      (port 0 or none: the system picks one)
//
// Prints "listening <port>" once it accepts connections. Routes:
//   GET  /                 a small HTML page (with a WebSocket echo demo)
//   ANY  /echo...          JSON: method, url, headers as [name, value] pairs in order, body length
//   GET  /bytes?n=N        N bytes of a repeating pattern, streamed (chunked)
//   ANY  /upload           reads the whole body; JSON: length and SHA-256 of what arrived
//   GET  /events?key=K&n=N server-sent events 1..N; event i+1 is written only once /ack?key=K&i=i
//                          has been asked for, so a visitor sees each event only if it arrives
//                          as it is written
//   GET  /ack?key=K&i=I    acknowledges event I of stream K
//   GET  /redirect         302 to /echo with a Location header
//   GET  /status?code=N    an empty answer with that status
//   GET  /stats            JSON: how many requests /echo and /upload have served so far
//   WS   /ws               WebSocket echo (npm `ws`)
'use strict';

const crypto = require('crypto');
const http = require('http');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || 0);

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>vantro demo app</title>
<style>body{font:16px/1.5 system-ui,sans-serif;max-width:40em;margin:3em auto;padding:0 1em}
code{background:#eee;padding:0 .3em}#log{white-space:pre-wrap;background:#f6f6f6;padding:.5em}</style>
</head><body>
<h1>Hello from your local app</h1>
<p>This page is served by a web app on your machine and reached through a vantro HTTP tunnel.</p>
<p>Try <a href="/echo">/echo</a> to see the request as the app received it, or send a message
over a WebSocket that goes through the same tunnel:</p>
<p><input id="msg" value="hello"> <button id="send">Send</button></p>
<div id="log"></div>
<script>
const log = (t) => { document.getElementById('log').textContent += t + '\\n'; };
const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
ws.onopen = () => log('connected');
ws.onmessage = (e) => log('echo: ' + e.data);
ws.onclose = () => log('closed');
document.getElementById('send').onclick = () => ws.send(document.getElementById('msg').value);
</script>
</body></html>
`;

function pattern(n) {
  const block = Buffer.alloc(64 * 1024);
  for (let i = 0; i < block.length; i++) block[i] = i % 251;
  return { block, n };
}

// Acknowledged events per stream key, and the stream waiting for its next acknowledgement.
const acks = new Map();
function ackState(key) {
  if (!acks.has(key)) acks.set(key, { acked: 0, waiter: null });
  return acks.get(key);
}

let served = 0;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://local');
  if (url.pathname === '/stats') {
    res.writeHead(200, {'Content-Type': 'application/json'});
    res.end(JSON.stringify({served}));
    return;
  }
  if (url.pathname.startsWith('/echo') || url.pathname === '/upload') served += 1;
  if (url.pathname === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  } else if (url.pathname.startsWith('/echo')) {
    let length = 0;
    req.on('data', (chunk) => { length += chunk.length; });
    req.on('end', () => {
      const headers = [];
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      }
      res.writeHead(200, { 'Content-Type': 'application/json', 'X-App': 'echo' });
      res.end(JSON.stringify({ method: req.method, url: req.url, headers, bodyLength: length }));
    });
  } else if (url.pathname === '/bytes') {
    const { block } = pattern();
    let left = Number(url.searchParams.get('n') || 0);
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    const pump = () => {
      while (left > 0) {
        const piece = left >= block.length ? block : block.subarray(0, left);
        left -= piece.length;
        if (!res.write(piece)) return res.once('drain', pump);
      }
      res.end();
    };
    pump();
  } else if (url.pathname === '/upload') {
    const hash = crypto.createHash('sha256');
    let length = 0;
    req.on('data', (chunk) => { length += chunk.length; hash.update(chunk); });
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ length, sha256: hash.digest('hex') }));
    });
  } else if (url.pathname === '/events') {
    const state = ackState(url.searchParams.get('key') || '');
    const n = Number(url.searchParams.get('n') || 3);
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    let i = 0;
    const next = () => {
      if (i >= n) return res.end();
      i += 1;
      res.write(`data: event ${i}\n\n`);
      if (state.acked >= i) return setImmediate(next);
      state.waiter = { i, next };
    };
    next();
  } else if (url.pathname === '/ack') {
    const state = ackState(url.searchParams.get('key') || '');
    state.acked = Math.max(state.acked, Number(url.searchParams.get('i') || 0));
    const waiter = state.waiter;
    if (waiter && state.acked >= waiter.i) {
      state.waiter = null;
      setImmediate(waiter.next);
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('ok\n');
  } else if (url.pathname === '/redirect') {
    res.writeHead(302, { Location: '/echo?from=redirect' });
    res.end();
  } else if (url.pathname === '/status') {
    res.writeHead(Number(url.searchParams.get('code') || 200));
    res.end();
  } else {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
  }
});

const wss = new WebSocketServer({ server, path: '/ws' });
wss.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
});

server.listen(port, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
