// nostr-tools' AbstractRelay (npm ws as its WebSocket) does NIP-42 against a
// relay that protects kind 4 and refuses protected events from anyone not
// authenticated as their author, and prints one line per step:
//   before <reason>      an AUTH signed for a challenge the relay never sent
//   closed <reason>      a REQ for kind 4, refused
//   challenge <text>     the challenge the client then holds
//   refused <reason>     a protected event published before authenticating
//   auth <reason>        relay.auth with nostr-tools' own kind 22242 event
//   published <reason>   the same protected event once authenticated
//   eose                 a REQ for kind 4 by the authenticated author
//   node auth_client.mjs <port>
import WebSocket from 'ws';
import { AbstractRelay } from 'nostr-tools/abstract-relay';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';

const port = Number(process.argv[2]);
const relay = await AbstractRelay.connect(`ws://127.0.0.1:${port}/`, { verifyEvent, websocketImplementation: WebSocket });
const sk = generateSecretKey();
const pk = getPublicKey(sk);
const sign = (template) => finalizeEvent(template, sk);
const outcome = (p) => p.then((reason) => `ok ${reason}`, (err) => `failed ${err.message}`);

// nostr-tools only authenticates once it holds a challenge: give it one the
// relay never issued, so that its AUTH reaches a relay with none.
relay.challenge = 'f'.repeat(64);
console.log(`before ${await outcome(relay.auth(sign))}`);
relay.challenge = undefined;

const closed = await new Promise((resolve) => {
  const timer = setTimeout(() => resolve('timed out'), 10000);
  relay.subscribe([{ kinds: [4] }], {
    oneose: () => resolve('an EOSE'),
    onclose: (reason) => {
      clearTimeout(timer);
      resolve(reason);
    },
  });
});
console.log(`closed ${closed}`);
console.log(`challenge ${relay.challenge}`);

const note = sign({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags: [['-']], content: 'mine only' });
console.log(`refused ${await outcome(relay.publish(note))}`);
console.log(`auth ${await outcome(relay.auth(sign))}`);
console.log(`published ${await outcome(relay.publish(note))}`);

const eose = await new Promise((resolve) => {
  const timer = setTimeout(() => resolve('timed out'), 10000);
  relay.subscribe([{ kinds: [4], authors: [pk] }], {
    oneose: () => {
      clearTimeout(timer);
      resolve('eose');
    },
    onclose: (reason) => resolve(`closed ${reason}`),
  });
});
console.log(eose);
relay.close();
process.exit(0);
