// A publishing load with a watcher, over nostr-tools' AbstractRelay (npm ws as
// its WebSocket): one connection subscribes to the publishers' kind 1 notes
// and, after its EOSE, <publishers> connections publish signed notes, each
// waiting for its OK, until the file <stop> exists (or 60 s pass); the file
// <ready> is written once every publisher has had a note accepted, so what
// the caller does next overlaps a load that is under way. Then it waits (at
// most 20 s) for the subscription to have received every note the relay
// OK'd. Prints one line each:
//   ok <id>         a note the relay accepted
//   failed <reason> a note it didn't
//   live <id>       a note the subscription received
//   node publish_load.mjs <port> <ready> <stop> <publishers>
import fs from 'node:fs';
import WebSocket from 'ws';
import { AbstractRelay } from 'nostr-tools/abstract-relay';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';

const [port, readyFile, stopFile, publishers] = [
  Number(process.argv[2]),
  process.argv[3],
  process.argv[4],
  Number(process.argv[5] ?? 2),
];
const url = `ws://127.0.0.1:${port}/`;
const connect = () => AbstractRelay.connect(url, { verifyEvent, websocketImplementation: WebSocket });
const keys = Array.from({ length: publishers }, () => generateSecretKey());
const now = () => Math.floor(Date.now() / 1000);

const watcher = await connect();
const received = new Set();
await new Promise((resolve) => {
  watcher.subscribe([{ kinds: [1], authors: keys.map((k) => getPublicKey(k)), since: now() - 60 }], {
    id: 'load',
    onevent: (event) => received.add(event.id),
    oneose: resolve,
  });
});

const accepted = [];
const lines = [];
const started = Date.now();
let publishing = publishers;
await Promise.all(
  keys.map(async (sk, who) => {
    const relay = await connect();
    let first = true;
    for (let i = 0; !fs.existsSync(stopFile) && Date.now() - started < 60000; ++i) {
      const note = finalizeEvent({ kind: 1, created_at: now(), tags: [], content: `load ${who} ${i}` }, sk);
      try {
        await relay.publish(note);
        accepted.push(note.id);
        lines.push(`ok ${note.id}`);
        if (first && --publishing === 0) fs.writeFileSync(readyFile, 'ready\n');
        first = false;
      } catch (err) {
        lines.push(`failed ${err.message}`);
      }
    }
    relay.close();
  }),
);

const until = Date.now() + 20000;
while (Date.now() < until && accepted.some((id) => !received.has(id))) {
  await new Promise((r) => setTimeout(r, 50));
}
for (const id of received) lines.push(`live ${id}`);
watcher.close();
// Exiting before a piped standard output drains would cut the lines short.
process.stdout.write(lines.map((l) => `${l}\n`).join(''), () => process.exit(0));
