// NIP-50 word searches as nostr-tools 2 sends them to a running relay, each
// answer checked against an oracle computed here from what was published:
//   node search_e2e.mjs <port> publish <file>        signs and publishes the corpus, waiting
//                                                    for each OK; writes it to <file>, one JSON
//                                                    line per event; prints "published <n> of <m>"
//   node search_e2e.mjs <port> more <file>           publishes the second batch (a newer and an
//                                                    older note, a profile update, a deletion of
//                                                    an indexed note) and appends it to <file>
//   node search_e2e.mjs <port> query <file> <where>  the searches, one line each: "<name> ok" or
//                                                    "<name> <what differs>", then
//                                                    "verified <n> of <m>"
//   node search_e2e.mjs <port> live <file>           a search REQ that stays open after EOSE:
//                                                    "live ok" or what came instead
//   node search_e2e.mjs <port> info                  "nip50 yes" or "nip50 no", from NIP-11
//   node search_e2e.mjs <port> off                   against a relay with search off: what a
//                                                    word search, a search of excluded words
//                                                    alone and one of conditions alone get
//
// <where> says where the relay holds the events of <file>, which fixes how
// much of an answer's order this script can know: "tail" (nothing indexed
// yet: every answer is the unindexed tail, newest first, relevance too),
// "index" (everything indexed: relevance is BM25's order, so only the set is
// checked) or "mixed" (the first batch indexed, the second not: under
// relevance the second batch's matches come first, newest first, then the
// indexed ones in an order only their set is known of). "sort:new" is exact
// everywhere: created_at descending, equal times by id ascending.
//
// The word test is the relay's, written anew: words are maximal runs of
// letters and digits, lower-cased and folded to ASCII ("Café" is "cafe",
// "Straße" is "strasse"), tokens of 40 bytes or more dropped, and a search
// word matches whole words only; autocomplete (kinds [0]) matches word
// prefixes of a profile's name, display_name and nip05. A note's searched
// text is its content without media links, plus its title-like tags; a
// profile's its name, display_name, about, nip05 and website. Kinds the index
// leaves out (reposts among them) never answer a word search.
import { readFileSync, writeFileSync, appendFileSync } from 'node:fs';
import { fetchRelayInformation } from 'nostr-tools/nip11';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { connect } from './relay_query.mjs';

const port = Number(process.argv[2]);
const mode = process.argv[3];
const file = process.argv[4];

// ---- the relay's side, as clients see it ----

// One REQ: the events before EOSE (also those nostr-tools refused as not
// matching the filter, so that none goes unseen), or the reason it was closed.
const request = (relay, filters) =>
  new Promise((resolve) => {
    const got = [];
    const timer = setTimeout(() => resolve({ got, end: 'timed out' }), 10000);
    const sub = relay.subscribe(filters, {
      onevent: (e) => got.push(e),
      oninvalidevent: (e) => got.push(e),
      oneose: () => {
        clearTimeout(timer);
        // First: closing calls onclose.
        resolve({ got, end: 'eose' });
        sub.close();
      },
      onclose: (reason) => {
        clearTimeout(timer);
        resolve({ got, end: `closed ${reason}` });
      },
    });
  });

// ---- the word test ----

const alnum = /[\p{Alphabetic}\p{N}]+/gu;
const ligatures = { ß: 'ss', æ: 'ae', ø: 'o', œ: 'oe', đ: 'd', ł: 'l', þ: 'th' };
const fold = (word) =>
  word
    .toLowerCase()
    .replace(/[ßæøœđłþ]/gu, (c) => ligatures[c])
    .normalize('NFD')
    .replace(/\p{M}/gu, '');
const tokens = (text) =>
  (text.match(alnum) ?? []).filter((w) => Buffer.byteLength(w, 'utf8') < 40).map(fold);

const mediaExtensions = new Set(
  'jpg jpeg png gif webp svg avif bmp ico tiff mp4 webm mov avi mkv ogv m4v mp3 ogg wav flac aac m4a opus'.split(' '),
);
const videoExtensions = new Set('mp4 webm mov avi mkv ogv m4v'.split(' '));
// The extension of a media link, or none.
const mediaExtension = (word) => {
  const m = /^https?:\/\/([^#?]*)/.exec(word);
  if (!m) return undefined;
  const dot = m[1].lastIndexOf('.');
  if (dot <= 0) return undefined;
  const ext = m[1].slice(dot + 1).toLowerCase();
  return mediaExtensions.has(ext) ? ext : undefined;
};
const contentWords = (e) => e.content.split(/[ \n\t\r\f]+/).filter((w) => w.length > 0);
const imetaUrls = (e) =>
  e.tags
    .filter((t) => t[0] === 'imeta')
    .flatMap((t) => t.slice(1))
    .filter((entry) => entry.startsWith('url ') && entry.length > 4)
    .map((entry) => entry.slice(4));
const objectOf = (text) => {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
};
const stringFields = (object, names) => names.map((n) => object[n]).filter((v) => typeof v === 'string');
const firstTagValues = (e, names) =>
  e.tags.filter((t) => names.includes(t[0]) && typeof t[1] === 'string').map((t) => t[1]);

const searchText = (e) => {
  const object = objectOf(e.content);
  const parts = [];
  if (object) {
    parts.push(
      ...stringFields(object, e.kind === 0 ? ['name', 'display_name', 'about', 'nip05', 'website'] : ['name', 'about', 'description', 'display_name']),
    );
  } else if (e.kind !== 0) {
    const urls = imetaUrls(e);
    parts.push(contentWords(e).filter((w) => !mediaExtension(w) && !urls.includes(w)).join(' '));
  }
  parts.push(...firstTagValues(e, ['alt', 'name', 'title', 'about', 'summary', 'subject', 'location', 'description']));
  return parts.join('\n');
};
const namesText = (e) => {
  const object = objectOf(e.content);
  const parts = object ? stringFields(object, e.kind === 0 ? ['name', 'display_name', 'nip05'] : ['name']) : [];
  parts.push(...firstTagValues(e, ['d', 'name', 'title', 'subject']));
  return Buffer.from(parts.join('\n')).subarray(0, 512).toString('utf8');
};

// ---- the search text ----

// Words, excluded groups (a "-" word: all of its words together) and the
// key:value extensions this script uses.
const parseSearch = (text) => {
  const q = { terms: [], excluded: [], sort: 'relevance', distinct: false, conditions: [] };
  for (const word of text.split(/\s+/).filter((w) => w.length > 0)) {
    const ext = /^([a-z_-]+):(.+)$/.exec(word);
    if (ext && !ext[2].startsWith('//')) {
      const [, key, value] = ext;
      if (key === 'sort') q.sort = value;
      else if (key === 'distinct' && value === 'author') q.distinct = true;
      else q.conditions.push({ negated: key.startsWith('-'), key: key.replace(/^-/, ''), value });
    } else if (word.startsWith('-')) {
      const group = tokens(word.slice(1));
      if (group.length > 0) q.excluded.push(group);
    } else {
      q.terms.push(...tokens(word));
    }
  }
  return q;
};

// The kinds the index leaves out of its words by default.
const excludedKinds = new Set([
  3, 4, 6, 13, 16, 1059, 9735, 10000, 10001, 10002, 10003, 10004, 10005, 10006, 10007, 10009, 10012, 10013, 10015,
  10020, 10030, 10050, 10101, 10102, 30000, 30002, 30003, 30004, 30005, 30006, 30007, 30015, 30030, 31234, 31924,
  39089, 39092,
]);
const nsfwHashtags = new Set(
  'nsfw adult nude nudes nudity sex xxx onlyfans porn porno boobs tits pussy cock milf slut fetish hentai loli'.split(' '),
);

const hasMedia = (e) => {
  if (imetaUrls(e).length > 0) return true;
  return e.kind === 1 && contentWords(e).some((w) => mediaExtension(w));
};
const isNsfw = (e) => hasMedia(e) && e.tags.some((t) => t[0] === 't' && nsfwHashtags.has(String(t[1]).toLowerCase()));

const conditionHolds = (c, entry) => {
  const e = entry.event;
  switch (c.key) {
    case 'media': // a negated value is the other one
      return hasMedia(e) === ((c.value === 'true') !== c.negated);
    case 'nsfw': // asking for nsfw posts admits every post
      return (c.value === 'true') !== c.negated || !isNsfw(e);
    case 'language':
      return (entry.lang === c.value.toLowerCase()) !== c.negated;
    default:
      throw new Error(`the oracle has no rule for ${c.key}`);
  }
};

// ---- the stored events and the oracle ----

const newestFirst = (a, b) => b.event.created_at - a.event.created_at || (a.event.id < b.event.id ? -1 : 1);
const replaceable = (k) => k === 0 || k === 3 || (k >= 10000 && k < 20000);
const addressable = (k) => k >= 30000 && k < 40000;

// The entries still live: not deleted by their author, not replaced.
const liveEntries = (entries) => {
  const byId = new Map(entries.map((x) => [x.event.id, x]));
  const deleted = new Set();
  for (const { event } of entries.filter((x) => x.event.kind === 5))
    for (const t of event.tags)
      if (t[0] === 'e' && byId.get(t[1])?.event.pubkey === event.pubkey) deleted.add(t[1]);
  const slotOf = (e) =>
    replaceable(e.kind)
      ? `${e.pubkey}:${e.kind}`
      : addressable(e.kind)
        ? `${e.pubkey}:${e.kind}:${e.tags.find((t) => t[0] === 'd')?.[1] ?? ''}`
        : undefined;
  const current = new Map();
  for (const x of entries) {
    const slot = slotOf(x.event);
    if (slot === undefined) continue;
    const held = current.get(slot);
    if (!held || newestFirst(x, held) < 0) current.set(slot, x);
  }
  return entries.filter((x) => {
    if (deleted.has(x.event.id)) return false;
    const slot = slotOf(x.event);
    return slot === undefined || current.get(slot) === x;
  });
};

const matches = (filter, q, autocomplete) => (entry) => {
  const e = entry.event;
  if (filter.kinds && !filter.kinds.includes(e.kind)) return false;
  if (filter.authors && !filter.authors.includes(e.pubkey)) return false;
  if (filter.since !== undefined && e.created_at < filter.since) return false;
  if (filter.until !== undefined && e.created_at > filter.until) return false;
  if (!q.conditions.every((c) => conditionHolds(c, entry))) return false;
  if (autocomplete) {
    const words = tokens(namesText(e));
    const prefixed = (t) => words.some((w) => w.startsWith(t));
    return q.terms.every(prefixed) && !q.excluded.some((g) => g.every(prefixed));
  }
  if (excludedKinds.has(e.kind)) return false;
  const words = new Set(tokens(searchText(e)));
  return q.terms.every((t) => words.has(t)) && !q.excluded.some((g) => g.every((t) => words.has(t)));
};

const firstPerAuthor = (xs) => xs.filter((x, i) => xs.findIndex((y) => y.event.pubkey === x.event.pubkey) === i);

// ---- the corpus ----

// The file's first line holds the secret keys, made anew each run; every
// other line is one event with its name, batch and, where the text is long
// enough for the detector to be sure, its language.
const loadCorpus = () => {
  const lines = readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.length > 0)
    .map((l) => JSON.parse(l));
  const keys = Object.fromEntries(Object.entries(lines[0].keys).map(([n, hex]) => [n, Buffer.from(hex, 'hex')]));
  const pub = Object.fromEntries(Object.entries(keys).map(([n, k]) => [n, getPublicKey(k)]));
  return { keys, pub, entries: lines.slice(1) };
};
const appendEntries = (entries) => appendFileSync(file, entries.map((l) => `${JSON.stringify(l)}\n`).join(''));

const keyNames = ['alice', 'bob', 'carol', 'dave', 'erin'];

// Publishes in order, each after the OK of the one before.
async function publishAll(entries) {
  const relay = await connect(port);
  let ok = 0;
  for (const x of entries) {
    const outcome = await relay.publish(x.event).then(
      () => 'ok',
      (err) => err.message,
    );
    if (outcome === 'ok') ++ok;
    else console.log(`refused ${x.name}: ${outcome}`);
  }
  console.log(`published ${ok} of ${entries.length}`);
  relay.close();
}

function firstBatch() {
  const keys = Object.fromEntries(keyNames.map((n) => [n, generateSecretKey()]));
  const t = Math.floor(Date.now() / 1000) - 3600;
  const entries = [];
  const add = (name, who, at, kind, content, tags = [], lang) => {
    const event = finalizeEvent({ kind, created_at: at, tags, content }, keys[who]);
    entries.push({ batch: 1, name, who, lang, event });
    return event;
  };
  const profile = (name, who, at, fields) => add(name, who, at, 0, JSON.stringify(fields));

  // Cases and accents; n2 and n3 share a second, so "sort:new" shows its
  // tie order; "cafeteria" and "cafés" are other words than "cafe".
  add('n1', 'alice', t - 600, 1, 'Morning coffee at the Café de Flore was wonderful');
  add('n2', 'bob', t - 500, 1, 'CAFÉ culture: espresso, croissant and a newspaper');
  add('n3', 'carol', t - 500, 1, 'the cafe on the corner sells cheap coffee');
  add('n4', 'alice', t - 400, 1, 'Second coffee of the day, decaf this time');
  add('n5', 'alice', t - 300, 1, 'coffee coffee coffee! https://img.example.com/latte.jpg');
  add('n6', 'dave', t - 200, 1, 'A cafeteria is not a café');
  add('n7', 'erin', t - 100, 1, 'Cafés in Vienna are lovely');
  // A title tag is searched; a repost's words never are.
  add('a1', 'bob', t - 450, 30023, 'A long read about espresso bars.', [
    ['d', 'cafe-guide'],
    ['title', 'A guide to every Café in town'],
  ]);
  const n1 = entries[0].event;
  add('r1', 'carol', t - 50, 6, 'café café', [
    ['e', n1.id],
    ['p', n1.pubkey],
  ]);
  // A note its author deleted.
  const regret = add('n8', 'bob', t - 350, 1, 'coffee I regret');
  add('d1', 'bob', t - 340, 5, '', [['e', regret.id]]);

  // Languages: long enough that the detector is sure of them.
  add('g1', 'bob', t - 900, 1, 'Heute Morgen habe ich in der kleinen Bäckerei am Bahnhof einen starken Kaffee getrunken und die Zeitung gelesen.', [], 'de');
  add('g2', 'carol', t - 800, 1, 'Der Kaffee in dieser Stadt ist wirklich ausgezeichnet, besonders in den alten Straßen der Altstadt.', [], 'de');
  add('g3', 'dave', t - 700, 1, 'I ordered a Kaffee at the bakery near the station this morning, and it was strong and lovely.', [], 'en');

  // Excluded words, alone and as a group of two.
  add('t1', 'alice', t - 1000, 1, 'green tea with honey');
  add('t2', 'bob', t - 1000, 1, 'black tea with milk and sugar');
  add('t3', 'carol', t - 990, 1, 'tea and biscuits, no milk');
  add('t4', 'dave', t - 980, 1, 'Tea time: milk first, then sugar');

  // Media by link and by imeta, a video, and a post marked nsfw.
  add('m1', 'erin', t - 1200, 1, 'sunset over the lake https://pics.example.org/sunset.png', [['t', 'photography']]);
  add('m2', 'erin', t - 1200, 1, 'lake swim video https://vid.example.org/swim.mp4');
  add('m3', 'dave', t - 1100, 1, 'lake party https://pics.example.org/party.jpg', [['t', 'NSFW']]);
  add('m4', 'carol', t - 1100, 1, 'quiet lake morning, no pictures today');
  add('m5', 'bob', t - 1050, 1, 'the lake again', [['imeta', 'url https://pics.example.org/lake2.webp', 'm image/webp']]);

  // A run of CJK letters is one word; spaces part them.
  add('c1', 'alice', t - 60, 1, '東京 タワー の 夜景');

  // Profiles: alice's first is replaced by her second.
  profile('p1', 'alice', t - 5000, { name: 'Alicia', about: 'an old profile' });
  profile('p2', 'alice', t - 4000, { name: 'Alice', display_name: 'Alice Wonder', about: 'I drink coffee', nip05: 'alice@example.com' });
  profile('p3', 'bob', t - 4000, { name: 'Bob', display_name: 'Bobby Tables', about: 'tea drinker' });
  profile('p4', 'carol', t - 3900, { name: 'Zoë', display_name: 'Zoë Ålesund', about: 'lake lover' });
  profile('p5', 'dave', t - 3800, { name: 'Alistair', display_name: 'Ali Star', about: 'music' });
  profile('p6', 'erin', t - 3700, { name: 'Erin', display_name: 'Erin Ålborg', nip05: 'erin@wonderland.example' });
  return { keys, entries };
}

// Published after a restart, so that the index lacks them: a note newer and
// one older than everything indexed, a profile that replaces an indexed one,
// and the deletion of an indexed note.
function secondBatch(keys, first) {
  const t = Math.floor(Date.now() / 1000);
  const entries = [];
  const add = (name, who, at, kind, content, tags = []) => {
    entries.push({ batch: 2, name, who, event: finalizeEvent({ kind, created_at: at, tags, content }, keys[who]) });
  };
  add('x1', 'erin', t - 10, 1, 'coffee with oat milk');
  add('x2', 'carol', t - 30 * 86400, 1, 'an old coffee memory, stored late');
  add('x3', 'alice', t - 20, 0, JSON.stringify({ name: 'Alice', display_name: 'Alice Cooper', about: 'now on tea' }));
  const g3 = first.find((x) => x.name === 'g3').event;
  add('x4', 'dave', t - 5, 5, '', [['e', g3.id]]);
  return entries;
}

// ---- the searches ----

// [name, filter] per search. Limits of relevance searches hold every match:
// which matches a smaller limit keeps is BM25's choice.
const searches = (pub, at) => [
  ['relevance', { search: 'cafe', limit: 50 }],
  ['accents', { search: 'CAFÉ', limit: 50 }],
  ['two-words', { search: 'coffee cafe', limit: 50 }],
  ['german', { search: 'strassen', limit: 50 }],
  ['cjk', { search: '東京', limit: 50 }],
  ['kinds', { kinds: [1], search: 'coffee', limit: 50 }],
  ['authors', { authors: [pub.alice], search: 'coffee', limit: 50 }],
  ['repost-kind', { kinds: [6], search: 'cafe', limit: 50 }],
  ['new', { search: 'coffee sort:new', limit: 50 }],
  ['new-limit', { search: 'coffee sort:new', limit: 3 }],
  ['new-ties', { search: 'lake sort:new', limit: 2 }],
  ['window', { search: 'coffee sort:new', limit: 50, since: at('n4'), until: at('n5') }],
  ['distinct', { search: 'coffee distinct:author', limit: 50 }],
  ['distinct-new', { search: 'coffee distinct:author sort:new', limit: 50 }],
  ['excluded', { search: 'tea -milk', limit: 50 }],
  ['excluded-group', { search: 'tea -milk-sugar', limit: 50 }],
  ['media', { search: 'lake media:true', limit: 50 }],
  ['no-media', { search: 'lake -media:true', limit: 50 }],
  ['nsfw', { search: 'lake nsfw:false', limit: 50 }],
  ['language', { search: 'kaffee language:de', limit: 50 }],
  ['autocomplete', { kinds: [0], search: 'ali', limit: 50 }],
  ['autocomplete-replaced', { kinds: [0], search: 'alic', limit: 50 }],
  ['autocomplete-accent', { kinds: [0], search: 'ÅLB', limit: 50 }],
  ['autocomplete-two', { kinds: [0], search: 'alice won', limit: 50 }],
  ['autocomplete-excluded', { kinds: [0], search: 'ali -star', limit: 50 }],
  ['autocomplete-new', { kinds: [0], search: 'won sort:new', limit: 50 }],
];

const label = (entries) => (x) => entries.find((y) => y.event.id === x.id)?.name ?? `?${x.id.slice(0, 8)}`;

// Compares one answer with the oracle; returns "ok" or what differs.
function verdict(entries, where, filter, got) {
  const q = parseSearch(filter.search);
  const autocomplete = filter.kinds?.length === 1 && filter.kinds[0] === 0;
  const all = liveEntries(entries).filter(matches(filter, q, autocomplete)).sort(newestFirst);
  const names = (xs) => xs.map(label(entries)).join(' ') || '(none)';
  const ids = got.map((e) => e.id);
  if (new Set(ids).size !== ids.length) return `repeats an event: ${names(got)}`;
  const want = (xs) => xs.map((x) => x.event);
  const same = (a, b) => a.length === b.length && a.every((e, i) => e.id === b[i].id);
  if (q.sort === 'new') {
    const expected = want((q.distinct ? firstPerAuthor(all) : all).slice(0, filter.limit));
    return same(got, expected) ? 'ok' : `got ${names(got)} want ${names(expected)}`;
  }
  // Relevance: the unindexed matches newest first, then the indexed ones.
  const unindexed = where === 'tail' ? all : where === 'mixed' ? all.filter((x) => x.batch > 1) : [];
  const indexed = all.filter((x) => !unindexed.includes(x));
  const head = want(q.distinct ? firstPerAuthor(unindexed) : unindexed);
  const rest = got.slice(head.length);
  const expectedRest = want(indexed);
  const describe = () =>
    `got ${names(got)} want ${names(head)}${head.length ? ' then ' : ''}${names(expectedRest)}` +
    (q.distinct ? ', one each of authors not already given' : ' in any order');
  if (!same(got.slice(0, head.length), head)) return describe();
  if (!q.distinct) {
    const have = new Set(rest.map((e) => e.id));
    return rest.length === expectedRest.length && expectedRest.every((e) => have.has(e.id)) ? 'ok' : describe();
  }
  const headAuthors = new Set(head.map((e) => e.pubkey));
  const restAuthors = new Set(expectedRest.map((e) => e.pubkey).filter((p) => !headAuthors.has(p)));
  const restIds = new Set(expectedRest.map((e) => e.id));
  const fine =
    rest.length === restAuthors.size &&
    rest.every((e) => restIds.has(e.id) && restAuthors.has(e.pubkey)) &&
    new Set(rest.map((e) => e.pubkey)).size === rest.length;
  return fine ? 'ok' : describe();
}

async function runSearches(where) {
  const { pub, entries } = loadCorpus();
  const relay = await connect(port);
  const seen = [];
  const at = (n) => entries.find((x) => x.name === n).event.created_at;
  for (const [name, filter] of searches(pub, at)) {
    const { got, end } = await request(relay, [filter]);
    seen.push(...got);
    console.log(`${name} ${end === 'eose' ? verdict(entries, where, filter, got) : end}`);
  }
  // A search and a plain filter in one REQ: their union, each event once.
  {
    const search = { kinds: [1], search: 'tea -milk', limit: 50 };
    const plain = { kinds: [1], authors: [pub.alice], limit: 50 };
    const { got, end } = await request(relay, [search, plain]);
    seen.push(...got);
    const live = liveEntries(entries);
    const wanted = new Set(
      [...live.filter(matches(search, parseSearch(search.search), false)), ...live.filter(matches(plain, parseSearch(''), false))].map(
        (x) => x.event.id,
      ),
    );
    const ids = got.map((e) => e.id);
    const fine = end === 'eose' && ids.length === wanted.size && new Set(ids).size === ids.length && ids.every((id) => wanted.has(id));
    console.log(`union ${fine ? 'ok' : end === 'eose' ? `got ${got.map(label(entries)).join(' ')} want ${[...wanted].length} events` : end}`);
  }
  console.log(`verified ${seen.filter((e) => verifyEvent({ ...e })).length} of ${seen.length}`);
  relay.close();
}

// A search REQ open after EOSE gets the new event that matches it and none
// of those that don't; the new events join the file.
async function runLive() {
  const { keys, entries } = loadCorpus();
  const listener = await connect(port);
  const publisher = await connect(port);
  const filter = { kinds: [1], search: 'espresso -decaf' };
  const q = parseSearch(filter.search);
  const t = Math.floor(Date.now() / 1000);
  const fresh = [
    ['l1', 'dave', 'a cappuccino, for a change'],
    ['l2', 'erin', 'decaf espresso is still espresso'],
    ['l3', 'bob', 'Espresso doppio, at once'],
  ].map(([name, who, content]) => ({ batch: 3, name, who, event: finalizeEvent({ kind: 1, created_at: t, tags: [], content }, keys[who]) }));
  const expectedLive = fresh.filter(matches(filter, q, false));
  const stored = liveEntries(entries).filter(matches(filter, q, false));
  const line = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(`timed out after ${live.length} live events`), 10000);
    const before = [];
    const live = [];
    let eose = false;
    const sub = listener.subscribe([filter], {
      onevent: (e) => (eose ? live : before).push(e),
      oninvalidevent: (e) => (eose ? live : before).push(e),
      oneose: async () => {
        eose = true;
        const storedNames = before.map(label(entries)).sort().join(' ');
        const wantStored = stored.map((x) => x.name).sort().join(' ');
        if (storedNames !== wantStored) {
          clearTimeout(timer);
          resolve(`stored got ${storedNames} want ${wantStored}`);
          return;
        }
        // The matching one last: what came before it would have come first.
        for (const x of fresh) {
          const refused = await publisher.publish(x.event).then(() => undefined, (err) => err.message);
          if (refused) resolve(`refused ${x.name}: ${refused}`);
        }
      },
      onclose: (reason) => resolve(`closed ${reason}`),
    });
    const check = setInterval(() => {
      if (live.length < expectedLive.length) return;
      clearInterval(check);
      clearTimeout(timer);
      const got = live.map(label(fresh)).join(' ');
      const want = expectedLive.map((x) => x.name).join(' ');
      const verified = live.every((e) => verifyEvent({ ...e }));
      resolve(got === want && verified ? 'ok' : `got ${got} want ${want}${verified ? '' : ', not verified'}`);
      // After the verdict: closing calls onclose, which would resolve first.
      sub.close();
    }, 20);
  });
  appendEntries(fresh);
  console.log(`live ${line}`);
  listener.close();
  publisher.close();
}

// ---- the modes ----

if (mode === 'publish') {
  const { keys, entries } = firstBatch();
  const hex = Object.fromEntries(Object.entries(keys).map(([n, k]) => [n, Buffer.from(k).toString('hex')]));
  writeFileSync(file, `${JSON.stringify({ keys: hex })}\n`);
  appendEntries(entries);
  await publishAll(entries);
} else if (mode === 'more') {
  const { keys, entries } = loadCorpus();
  const more = secondBatch(keys, entries);
  appendEntries(more);
  await publishAll(more);
} else if (mode === 'query') {
  await runSearches(process.argv[5]);
} else if (mode === 'live') {
  await runLive();
} else if (mode === 'info') {
  const info = await fetchRelayInformation(`ws://127.0.0.1:${port}/`).catch((e) => ({ failed: e.message }));
  console.log(info.failed ? `nip50 failed ${info.failed}` : `nip50 ${info.supported_nips?.includes(50) ? 'yes' : 'no'}`);
} else if (mode === 'off') {
  const relay = await connect(port);
  const sk = generateSecretKey();
  const t = Math.floor(Date.now() / 1000);
  const plain = finalizeEvent({ kind: 1, created_at: t, tags: [], content: 'a plain lake' }, sk);
  const media = finalizeEvent({ kind: 1, created_at: t, tags: [], content: 'a lake https://pics.example.org/lake.jpg' }, sk);
  for (const e of [plain, media]) await relay.publish(e);
  for (const [name, search] of [
    ['words', 'lake'],
    ['excluded', '-lake'],
  ]) {
    const { got, end } = await request(relay, [{ search }]);
    console.log(`${name} ${got.length} ${end}`);
  }
  // Conditions alone need no index.
  const { got, end } = await request(relay, [{ search: 'media:true' }]);
  console.log(`conditions ${got.map((e) => (e.id === media.id ? 'media' : 'other')).join(' ')} ${end}`);
  relay.close();
}
process.exit(0);
