// nostr-tools' AbstractRelay (npm ws as its WebSocket) publishes to the relay
// and prints one line per step, each OK as "ok <reason>" or "failed <reason>":
//   before <outcome>      an AUTH signed for a challenge the relay never sent
//   stored <outcome>      a new kind 1 note
//   duplicate <outcome>   the same note again
//   tampered <outcome>    another note whose signature was changed
//   expired <outcome>     a note whose expiration tag has passed
//   ephemeral <outcome>   a kind 20001 event, with a subscription for the kind open
//   live <content>        that event as the open subscription received it
//   later <n>             how many events a later REQ for kind 20001 got before EOSE
//   refused <outcome>     a protected event (tag "-") before authenticating
//   challenge <text>      the challenge the client then holds
//   auth <outcome>        relay.auth with nostr-tools' own kind 22242 event
//   published <outcome>   the same protected event once authenticated
//   node publish_client.mjs <port>
import WebSocket from 'ws';
import { AbstractRelay } from 'nostr-tools/abstract-relay';
import { finalizeEvent, generateSecretKey, verifyEvent } from 'nostr-tools/pure';

const port = Number(process.argv[2]);
const relay = await AbstractRelay.connect(`ws://127.0.0.1:${port}/`, { verifyEvent, websocketImplementation: WebSocket });
const sk = generateSecretKey();
const now = () => Math.floor(Date.now() / 1000);
const sign = (template) => finalizeEvent(template, sk);
const note = (content, tags = [], kind = 1) => sign({ kind, created_at: now(), tags, content });
const outcome = (p) => p.then((reason) => `ok ${reason}`, (err) => `failed ${err.message}`);
const withTimeout = (executor) =>
  new Promise((resolve) => {
    const timer = setTimeout(() => resolve('timed out'), 10000);
    executor((value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });

relay.challenge = 'f'.repeat(64);
console.log(`before ${await outcome(relay.auth(sign))}`);
relay.challenge = undefined;

const first = note('first');
console.log(`stored ${await outcome(relay.publish(first))}`);
console.log(`duplicate ${await outcome(relay.publish(first))}`);
const second = note('second');
const flipped = second.sig[0] === '0' ? '1' : '0';
console.log(`tampered ${await outcome(relay.publish({ ...second, sig: flipped + second.sig.slice(1) }))}`);
console.log(`expired ${await outcome(relay.publish(note('gone', [['expiration', String(now() - 10)]])))}`);

let gotLive;
const live = withTimeout((resolve) => (gotLive = resolve));
await withTimeout((resolve) =>
  relay.subscribe([{ kinds: [20001] }], { oneose: () => resolve(), onevent: (e) => gotLive(e.content) }),
);
console.log(`ephemeral ${await outcome(relay.publish(note('passing by', [], 20001)))}`);
console.log(`live ${await live}`);
let later = 0;
await withTimeout((resolve) =>
  relay.subscribe([{ kinds: [20001] }], { oneose: () => resolve(), onevent: () => (later += 1) }),
);
console.log(`later ${later}`);

const mine = note('mine only', [['-']]);
console.log(`refused ${await outcome(relay.publish(mine))}`);
console.log(`challenge ${relay.challenge}`);
console.log(`auth ${await outcome(relay.auth(sign))}`);
console.log(`published ${await outcome(relay.publish(mine))}`);
relay.close();
process.exit(0);
