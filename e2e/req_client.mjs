// nostr-tools' AbstractRelay (npm ws as its WebSocket) subscribes to kind 1,
// takes the stored events up to EOSE and then three live ones, closes the
// subscription, then asks for the protected kind 4. Prints one line each:
// "stored <content>", "eose", "live <content>", "challenge <text>" and
// "closed <reason>".
//   node req_client.mjs <port>
import WebSocket from 'ws';
import { AbstractRelay } from 'nostr-tools/abstract-relay';

const port = Number(process.argv[2]);
// The test's events are not signed: what this client checks is the protocol.
const relay = await AbstractRelay.connect(`ws://127.0.0.1:${port}/`, {
  verifyEvent: () => true,
  websocketImplementation: WebSocket,
});

const lines = [];
await new Promise((resolve) => {
  const timer = setTimeout(() => { lines.push('timed out'); resolve(); }, 20000);
  let live = 0;
  let eosed = false;
  let closed = false;
  const sub = relay.subscribe([{ kinds: [1] }], {
    id: 'feed',
    onevent: (event) => {
      // Events already on their way when the subscription was closed.
      if (closed) return;
      lines.push(`${eosed ? 'live' : 'stored'} ${event.content}`);
      if (eosed && ++live === 3) {
        clearTimeout(timer);
        closed = true;
        sub.close();
        resolve();
      }
    },
    oneose: () => { eosed = true; lines.push('eose'); },
    onclose: (reason) => {
      if (!closed) lines.push(`closed early ${reason}`);
      resolve();
    },
  });
});

await new Promise((resolve) => {
  const timer = setTimeout(() => { lines.push('timed out'); resolve(); }, 10000);
  relay.subscribe([{ kinds: [4] }], {
    id: 'dm',
    oneose: () => { lines.push('an EOSE'); resolve(); },
    onclose: (reason) => {
      clearTimeout(timer);
      lines.push(`challenge ${relay.challenge}`);
      lines.push(`closed ${reason}`);
      resolve();
    },
  });
});

for (const l of lines) console.log(l);
relay.close();
process.exit(0);
