// nostr-tools' AbstractRelay over wss (npm ws as its WebSocket): the host
// name is resolved to 127.0.0.1 here, so the certificate is checked for it
// against the roots NODE_EXTRA_CA_CERTS adds. Prints one line per step:
//   ok <reason>        the OK of a new kind 1 note
//   event <content>    what a REQ for the note's id got
//   eose <n>           the EOSE of that REQ, after n events
//   node wss_client.mjs <url>
import WebSocket from 'ws';
import { AbstractRelay } from 'nostr-tools/abstract-relay';
import { finalizeEvent, generateSecretKey, verifyEvent } from 'nostr-tools/pure';

const url = process.argv[2];
const loopback = (host, options, callback) =>
  options && options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4);
class LoopbackWebSocket extends WebSocket {
  constructor(address, protocols) {
    super(address, protocols, { lookup: loopback });
  }
}

const timeout = setTimeout(() => {
  console.log('timed out');
  process.exit(1);
}, 10000);

const relay = await AbstractRelay.connect(url, { verifyEvent, websocketImplementation: LoopbackWebSocket });
const note = finalizeEvent({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags: [], content: 'over tls' },
                           generateSecretKey());
console.log(`ok ${await relay.publish(note)}`);
let events = 0;
await new Promise((resolve) =>
  relay.subscribe([{ ids: [note.id] }], {
    onevent(event) {
      events += 1;
      console.log(`event ${event.content}`);
    },
    oneose() {
      console.log(`eose ${events}`);
      resolve();
    },
  }),
);
relay.close();
clearTimeout(timeout);
