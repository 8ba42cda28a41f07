// The strict WebSocket client (npm ws) against a relay listening on loopback:
// each scenario opens its own connection and prints one line, "ok <name>" or
// "fail <name>: <why>". ws itself refuses a bad handshake, masked or reserved
// server frames, invalid close codes and text that isn't UTF-8.
//   node ws_client.mjs <port> <largest message in bytes>
import WebSocket from 'ws';

const port = Number(process.argv[2]);
const largest = Number(process.argv[3]);
const url = `ws://127.0.0.1:${port}/`;

// Opens a connection and hands it to `body`, which resolves with a failure
// text or nothing; ten seconds at most.
function scenario(name, body) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    const timer = setTimeout(() => finish('timed out'), 10000);
    let done = false;
    function finish(why) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      console.log(why ? `fail ${name}: ${why}` : `ok ${name}`);
      ws.terminate();
      resolve();
    }
    ws.on('error', (e) => finish(`error: ${e.message}`));
    ws.on('open', () => body(ws, finish));
  });
}

// The next text message, as parsed JSON.
function nextMessage(ws) {
  return new Promise((resolve) => ws.once('message', (data, isBinary) => resolve({ data: data.toString(), isBinary })));
}

function expectNotice(ws, finish, text) {
  nextMessage(ws).then(({ data, isBinary }) => {
    if (isBinary) return finish('a binary answer');
    let msg;
    try {
      msg = JSON.parse(data);
    } catch (e) {
      return finish(`not JSON: ${data}`);
    }
    if (JSON.stringify(msg) !== JSON.stringify(['NOTICE', text])) return finish(`got ${data}`);
    finish();
  });
}

function expectClose(ws, finish, code) {
  ws.on('close', (got) => finish(got === code ? undefined : `closed with ${got}, not ${code}`));
}

await scenario('handshake', (ws, finish) => {
  if (ws.extensions !== '') return finish(`extensions agreed: ${ws.extensions}`);
  finish();
});

await scenario('text', (ws, finish) => {
  expectNotice(ws, finish, 'invalid: message must be a JSON array');
  ws.send('not json at all');
});

await scenario('binary', (ws, finish) => {
  nextMessage(ws).then(({ data }) => {
    if (data !== '["NOTICE","error: binary messages are not supported"]') return finish(`got ${data}`);
    // The connection stays open: a second one is answered too.
    expectNotice(ws, finish, 'error: binary messages are not supported');
    ws.send(Buffer.from([4, 5, 6]), { binary: true });
  });
  ws.send(Buffer.from([1, 2, 3]), { binary: true });
});

await scenario('ping', (ws, finish) => {
  const payload = Buffer.alloc(125, 0x61);
  ws.once('pong', (data) => {
    if (!data.equals(payload)) return finish(`pong carried ${data.length} other bytes`);
    ws.once('pong', (empty) => finish(empty.length === 0 ? undefined : 'the empty ping came back with bytes'));
    ws.ping(Buffer.alloc(0));
  });
  ws.ping(payload);
});

await scenario('fragmented', (ws, finish) => {
  // ["REQ"] split over three frames: the reassembled text is answered once.
  expectNotice(ws, finish, 'invalid: REQ requires a subscription id');
  ws.send('["RE', { fin: false });
  ws.send('Q"', { fin: false });
  ws.send(']', { fin: true });
});

await scenario('close 1001', (ws, finish) => {
  expectClose(ws, finish, 1000);
  ws.close(1001);
});

await scenario('too big', (ws, finish) => {
  expectClose(ws, finish, 1009);
  ws.send('x'.repeat(largest + 1));
});

await scenario('not utf-8', (ws, finish) => {
  expectClose(ws, finish, 1007);
  ws.send(Buffer.from([0x5b, 0x22, 0xc3, 0x28, 0x22, 0x5d]), { binary: false });
});
