// The ranked sorts as nostr-tools 2 reads them from a running relay (web of
// trust off, the default half-life of 86400 s):
//   node ranked_sorts.mjs <port>
// It publishes notes of four authors, some of them weeks old, and reactions,
// reposts, replies and quotes of six other keys, waiting for each OK, then prints
//   hot <ok or why>       {"kinds":[1],"search":"sort:hot"} against the order
//                         computed here
//   distinct <ok or why>  {"kinds":[1],"search":"sort:top distinct:author"}, the same
//   top <n>               how many events {"kinds":[1],"search":"sort:top","limit":100}
//                         returned, after checking them against the order too
//   verified <n> of <m>   how many of the events the relay sent verifyEvent accepted
//
// The oracle is the scoring rule itself, computed from what this script
// published, never read back from the relay: without a web of trust every
// engaging key weighs 1000 once per note however often it engages, the note's
// own author weighs nothing; top orders by that sum, hot by
// log2(sum / 1000) + created_at / 86400, equal scores the later stored first
// (the relay numbers events in the order it stores them, and each publish
// here waits for its OK). Hot reads the newest week first, then reaches back
// a week at a time from the newest older note, at most 52 windows.
import { connect, query as ask } from './relay_query.mjs';
import { finalizeEvent, generateSecretKey, verifyEvent } from 'nostr-tools/pure';

const relay = await connect(Number(process.argv[2]));
const query = (filter) => ask(relay, [filter]);
const now = Math.floor(Date.now() / 1000);
const hour = 3600;
const day = 86400;
const week = 7 * day;

const authors = [0, 1, 2, 3].map(() => generateSecretKey());
const engagers = [0, 1, 2, 3, 4, 5].map(() => generateSecretKey());

// [author, age]: three of them older than a week, one of those never engaged,
// so that hot's reach-back finds it and goes on past it.
const plan = [
  [0, 2 * hour],
  [0, 5 * hour],
  [1, day],
  [1, 3 * day],
  [2, 12 * hour],
  [3, 6 * day],
  [2, 10 * day],
  [3, 20 * day],
  [0, 30 * day],
  [1, 4 * hour],
];
const stored = []; // every kind-1 event published, in the order stored
const publish = async (event) => {
  await relay.publish(event);
  if (event.kind === 1) stored.push(event);
  return event;
};
const notes = [];
for (const [who, age] of plan) {
  notes.push(
    await publish(finalizeEvent({ kind: 1, created_at: now - age, tags: [], content: `note ${notes.length}` }, authors[who])),
  );
}

// The ways one key engages a note, each worth one engagement of that key.
const ways = [
  (n) => ({ kind: 7, tags: [['e', n.id], ['p', n.pubkey]], content: '+' }),
  (n) => ({ kind: 6, tags: [['e', n.id], ['p', n.pubkey]], content: '' }),
  (n) => ({ kind: 1, tags: [['e', n.id, '', 'reply'], ['p', n.pubkey]], content: 'a reply' }),
  (n) => ({ kind: 1, tags: [['q', n.id]], content: 'a quote' }),
];
// [note, engager keys]: n0 and n4, n3 and n6 tie on top; n2 is engaged twice
// by engager 0 and n1 also by its own author, neither of which adds more.
const engagement = [
  [0, [0, 1, 2]],
  [1, [3]],
  [2, [0, 1, 2, 3, 4]],
  [3, [4, 5]],
  [4, [0, 3, 5]],
  [5, [1, 2, 3, 4]],
  [6, [0, 1]],
  [8, [0, 1, 2, 3, 4, 5]],
];
const extra = [
  [2, engagers[0], 1],
  [1, authors[0], 2],
];
let turn = 0;
const engage = (note, key, way) =>
  publish(finalizeEvent({ ...ways[way](notes[note]), created_at: now }, key));
for (const [note, keys] of engagement) for (const k of keys) await engage(note, engagers[k], turn++ % ways.length);
for (const [note, key, way] of extra) await engage(note, key, way);

const engaged = new Map(); // note index -> weighted sum
for (const [note, keys] of engagement) engaged.set(note, 1000 * new Set(keys).size);
const index = (id) => stored.findIndex((e) => e.id === id);
const ranked = notes.map((n, i) => ({ n, i, at: index(n.id), sum: engaged.get(i) ?? 0 })).filter((r) => r.sum > 0);
const byScore = (score) => (a, b) => score(b) - score(a) || b.at - a.at;
const top = [...ranked].sort(byScore((r) => r.sum));
const hotScore = (r) => Math.log2(r.sum / 1000) + r.n.created_at / day;

const hot = [];
let until = now;
for (let window = 0; window < 52; ++window) {
  const since = until - week;
  hot.push(...ranked.filter((r) => r.n.created_at >= since && r.n.created_at <= until).sort(byScore(hotScore)));
  const older = stored.filter((e) => e.created_at < since).map((e) => e.created_at);
  if (older.length === 0) break;
  until = Math.max(...older);
}
const firstOfEach = (rs) => rs.filter((r, i) => rs.findIndex((s) => s.n.pubkey === r.n.pubkey) === i);

const seen = [];
const check = async (filter, want) => {
  const got = await query(filter);
  seen.push(...got);
  const names = (es) => es.map((e) => `n${notes.findIndex((n) => n.id === e.id)}`).join(' ');
  const same = got.length === want.length && got.every((e, i) => e.id === want[i].n.id);
  return { got, verdict: same ? 'ok' : `got ${names(got)} want ${names(want.map((r) => r.n))}` };
};
console.log(`hot ${(await check({ kinds: [1], search: 'sort:hot' }, hot)).verdict}`);
const distinct = await check({ kinds: [1], search: 'sort:top distinct:author' }, firstOfEach(top));
console.log(`distinct ${distinct.verdict}`);
const all = await check({ kinds: [1], search: 'sort:top', limit: 100 }, top);
console.log(all.verdict === 'ok' ? `top ${all.got.length}` : `top ${all.verdict}`);
console.log(`verified ${seen.filter((e) => verifyEvent({ ...e })).length} of ${seen.length}`);
relay.close();
process.exit(0);
