// The events the relay signs itself, read by nostr-tools 2 from a running
// relay whose trends run every second:
//   node trends_nip85.mjs <port> <relay pubkey>
// It publishes notes with hashtags, contact lists and a reaction, then prints
//   labels <ok or why>   the newest "#t" trend label after the notes against
//                        the hashtags counted here from what was published
//   user <ok or why>     the 30382 assertion of a followed user
//   event <ok or why>    the 30383 assertion of a note with a reaction
//   verified <n>         how many of the relay's events verifyEvent accepted, of all
import { connect, query as ask } from './relay_query.mjs';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';

const port = Number(process.argv[2]);
const relayKey = process.argv[3];
const relay = await connect(port);
const now = () => Math.floor(Date.now() / 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const query = (filters) => ask(relay, filters);

const keys = [generateSecretKey(), generateSecretKey(), generateSecretKey()];
const pubkeys = keys.map((k) => getPublicKey(k));
const notes = [
  [0, ['Nostr', 'nostr', 'NOSTR']],
  [0, ['nostr', 'Bitcoin']],
  [1, ['bitcoin']],
  [2, ['NOSTR', 'Zaps']],
  [2, ['ÉTÉ']],
];
const published = [];
for (const [who, hashtags] of notes) {
  const e = finalizeEvent({ kind: 1, created_at: now(), tags: hashtags.map((h) => ['t', h]), content: 'hi' }, keys[who]);
  await relay.publish(e);
  published.push(e);
}
for (const who of [0, 1]) {
  await relay.publish(finalizeEvent({ kind: 3, created_at: now(), tags: [['p', pubkeys[2]]], content: '' }, keys[who]));
}
const liked = published[3];
await relay.publish(
  finalizeEvent({ kind: 7, created_at: now(), tags: [['e', liked.id], ['p', pubkeys[2]]], content: '+' }, keys[0]),
);
const after = now() + 1;

// The hashtags as counted from what was published: lower-cased, once a
// note, each author weighing 1; by authors, then notes, then text.
const tally = new Map();
notes.forEach(([who, hashtags]) => {
  for (const h of new Set(hashtags.map((t) => t.toLowerCase()))) {
    const t = tally.get(h) ?? { authors: new Set(), notes: 0 };
    t.authors.add(who);
    t.notes += 1;
    tally.set(h, t);
  }
});
const want = [...tally.entries()]
  .map(([h, t]) => ['t', h, '', String(t.authors.size), String(t.notes)])
  .sort((a, b) => Number(b[3]) - Number(a[3]) || Number(b[4]) - Number(a[4]) || (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
  .slice(0, 20);

let seen = [];
let label;
for (let i = 0; i < 50 && !label; ++i) {
  seen = await query([{ kinds: [1985], '#L': ['pub.kavro.trends'] }]);
  label = seen
    .filter((e) => e.created_at >= after && e.tags.some((t) => t[0] === 'l' && t[1] === '#t'))
    .sort((a, b) => b.created_at - a.created_at)[0];
  if (!label) await sleep(200);
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
if (!label) {
  console.log('labels no "#t" label after the notes');
} else {
  const items = label.tags.filter((t) => t[0] === 't');
  const head = label.tags.slice(0, 2);
  const expiration = label.tags.at(-1);
  if (!same(head, [['L', 'pub.kavro.trends'], ['l', '#t', 'pub.kavro.trends']])) console.log(`labels head ${JSON.stringify(head)}`);
  else if (!same(items, want)) console.log(`labels ${JSON.stringify(items)} want ${JSON.stringify(want)}`);
  else if (!same(expiration, ['expiration', String(label.created_at + 691200)])) console.log(`labels ${JSON.stringify(expiration)}`);
  else if (label.pubkey !== relayKey || label.kind !== 1985 || label.content !== '') console.log('labels not the relay\'s');
  else console.log('labels ok');
}

const users = await query([{ kinds: [30382], authors: [relayKey], '#d': [pubkeys[2]] }]);
const wantUser = [['d', pubkeys[2]], ['followers', '2'], ['post_cnt', '2']];
console.log(
  users.length === 1 && same(users[0].tags, wantUser) && users[0].pubkey === relayKey
    ? 'user ok'
    : `user ${JSON.stringify(users)}`,
);
const events = await query([{ kinds: [30383], authors: [relayKey], '#d': [liked.id] }]);
const wantEvent = [['d', liked.id], ['reaction_cnt', '1']];
console.log(events.length === 1 && same(events[0].tags, wantEvent) ? 'event ok' : `event ${JSON.stringify(events)}`);

const all = [...seen, ...users, ...events];
console.log(`verified ${all.filter((e) => verifyEvent({ ...e })).length} of ${all.length}`);
relay.close();
process.exit(0);
