// nostr-tools' AbstractRelay over the unix socket tor hands onion streams to
// (npm ws with its connection made to the socket, the onion address as the
// URL's host): publishes a signed note, then asks for it back. Prints one line a
// step: "published <outcome>", "stored <content>" for each stored event the
// REQ returns, then "eose".
//   node onion_client.mjs <socket path> <ws://address.onion/>
import net from 'node:net';
import WebSocket from 'ws';
import { AbstractRelay } from 'nostr-tools/abstract-relay';
import { finalizeEvent, generateSecretKey, verifyEvent } from 'nostr-tools/pure';

const [socketPath, url] = process.argv.slice(2);

class OverSocket extends WebSocket {
  constructor(address, protocols, options = {}) {
    super(address, protocols, { ...options, createConnection: () => net.connect(socketPath) });
  }
}

const relay = await AbstractRelay.connect(url, { verifyEvent, websocketImplementation: OverSocket });
const sk = generateSecretKey();
const note = finalizeEvent({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags: [], content: 'over the onion' }, sk);
console.log(`published ${await relay.publish(note).then((r) => `ok ${r}`, (e) => `failed ${e.message}`)}`);

await new Promise((resolve) => {
  const timer = setTimeout(() => { console.log('timed out'); resolve(); }, 10000);
  relay.subscribe([{ ids: [note.id] }], {
    onevent: (event) => console.log(`stored ${event.content}`),
    oneose: () => { clearTimeout(timer); console.log('eose'); resolve(); },
  });
});
relay.close();
process.exit(0);
