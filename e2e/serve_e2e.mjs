// nostr-tools 2 (npm ws as its WebSocket) against a running relay, printing
// one line per step:
//   node serve_e2e.mjs <port>          the relay with its defaults and auth_kinds = [4]
//     published <outcome>   a kind 1 note
//     stored <n> <eose>     a REQ for the author: events before EOSE, and whether EOSE came
//     live <content>        a note published by a second client, received by the first's open REQ
//     count <n>             COUNT of the author's notes
//     closed <reason>       a REQ for the protected kind 4 before authenticating
//     auth <outcome>        relay.auth with nostr-tools' own kind 22242 event, after the challenge
//     protected <n> <eose>  the same REQ for kind 4 by the authenticated author
//     info <name> <nips>    the information document by nip11's fetchRelayInformation
//   node serve_e2e.mjs <port> plugin   the relay with a write-policy plugin that answers by content
//     <content> <outcome>   for "accept", "reject" and "shadow"
//     kept <contents>       what a REQ for the author then gets, sorted
import WebSocket from 'ws';
import { AbstractRelay } from 'nostr-tools/abstract-relay';
import { fetchRelayInformation } from 'nostr-tools/nip11';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';

const port = Number(process.argv[2]);
const mode = process.argv[3] ?? 'relay';
const url = `ws://127.0.0.1:${port}/`;
const connect = () => AbstractRelay.connect(url, { verifyEvent, websocketImplementation: WebSocket });
const now = () => Math.floor(Date.now() / 1000);
const outcome = (p) => p.then((reason) => `ok ${reason}`, (err) => `failed ${err.message}`);
const withTimeout = (executor) =>
  new Promise((resolve) => {
    const timer = setTimeout(() => resolve('timed out'), 10000);
    executor((value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
// Events before EOSE (or the reason it was closed) of one REQ.
const query = (relay, filters) =>
  withTimeout((resolve) => {
    const got = [];
    const sub = relay.subscribe(filters, {
      onevent: (e) => got.push(e),
      oneose: () => {
        resolve({ got, eose: true });
        sub.close();
      },
      onclose: (reason) => resolve({ got, eose: false, reason }),
    });
  });

const sk = generateSecretKey();
const pk = getPublicKey(sk);
const sign = (template) => finalizeEvent(template, sk);
const note = (content, kind = 1, tags = []) => sign({ kind, created_at: now(), tags, content });

if (mode === 'plugin') {
  const relay = await connect();
  for (const content of ['accept', 'reject', 'shadow']) {
    console.log(`${content} ${await outcome(relay.publish(note(content)))}`);
  }
  const { got } = await query(relay, [{ authors: [pk] }]);
  console.log(`kept ${got.map((e) => e.content).sort().join(',')}`);
  relay.close();
  process.exit(0);
}

const first = await connect();
console.log(`published ${await outcome(first.publish(note('stored first')))}`);
const stored = await query(first, [{ authors: [pk], kinds: [1] }]);
console.log(`stored ${stored.got.length} ${stored.eose ? 'eose' : 'no eose'}`);

// The second client's note reaches the first client's open subscription.
const other = generateSecretKey();
let gotLive;
const live = withTimeout((resolve) => (gotLive = resolve));
await withTimeout((resolve) =>
  first.subscribe([{ authors: [getPublicKey(other)] }], { oneose: () => resolve(), onevent: (e) => gotLive(e.content) }),
);
const second = await connect();
await second.publish(finalizeEvent({ kind: 1, created_at: now(), tags: [], content: 'from the second' }, other));
console.log(`live ${await live}`);

console.log(`count ${await first.count([{ authors: [pk], kinds: [1] }], {}).catch((e) => `failed ${e.message}`)}`);

const refused = await query(first, [{ kinds: [4] }]);
console.log(`closed ${refused.eose ? 'an EOSE' : refused.reason}`);
console.log(`auth ${await outcome(first.auth(sign))}`);
const allowed = await query(first, [{ kinds: [4], authors: [pk] }]);
console.log(`protected ${allowed.got.length} ${allowed.eose ? 'eose' : `closed ${allowed.reason}`}`);

const info = await fetchRelayInformation(url).catch((e) => ({ name: `failed ${e.message}` }));
console.log(`info ${info.name} ${JSON.stringify(info.supported_nips ?? null)}`);

first.close();
second.close();
process.exit(0);
