// nostr-tools' AbstractRelay (npm ws as its WebSocket) asks a relay that
// protects kind 4 for kind 4 twice on one connection and prints what it met:
// "challenge <text>" as the client holds it when each subscription closes, then
// "closed <reason>".
//   node access_client.mjs <port>
import WebSocket from 'ws';
import { AbstractRelay } from 'nostr-tools/abstract-relay';
import { verifyEvent } from 'nostr-tools/pure';

const port = Number(process.argv[2]);
const relay = await AbstractRelay.connect(`ws://127.0.0.1:${port}/`, { verifyEvent, websocketImplementation: WebSocket });

function refused(id) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve('timed out'), 10000);
    relay.subscribe([{ kinds: [4] }], {
      id,
      oneose: () => resolve('an EOSE'),
      onclose: (reason) => {
        clearTimeout(timer);
        console.log(`challenge ${relay.challenge}`);
        resolve(reason);
      },
    });
  });
}

for (const id of ['first', 'second']) console.log(`closed ${await refused(id)}`);
relay.close();
process.exit(0);
