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
//   node search_e2e.mjs <port> engage <file>         signs and publishes the ranked corpus (notes
//                                                    with words; reactions, reposts, replies,
//                                                    quotes and zaps of them; profiles) to <file>
//   node search_e2e.mjs <port> ranked <file>         the ranked sorts with words, then the COUNTs
//                                                    with search, one line each as for query,
//                                                    then "verified <n> of <m>"
//   node search_e2e.mjs <port> selections <file>     the REQs of the commands' filters, kept in
//                                                    <file>.selections: "<name> <n> <d> <filter>"
//   node search_e2e.mjs <port> exported <file> <name> <lines>
//                                                    an export's lines against what the REQ of
//                                                    <name> returned: "exported ok" or how not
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

// The address of a replaceable or addressable event, or none.
const slotOf = (e) =>
  replaceable(e.kind)
    ? `${e.pubkey}:${e.kind}`
    : addressable(e.kind)
      ? `${e.pubkey}:${e.kind}:${e.tags.find((t) => t[0] === 'd')?.[1] ?? ''}`
      : undefined;

// The entries still live: not deleted by their author, not replaced.
const liveEntries = (entries) => {
  const byId = new Map(entries.map((x) => [x.event.id, x]));
  const deleted = new Set();
  for (const { event } of entries.filter((x) => x.event.kind === 5))
    for (const t of event.tags)
      if (t[0] === 'e' && byId.get(t[1])?.event.pubkey === event.pubkey) deleted.add(t[1]);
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

// ---- ranked word searches, counts and the commands ----

// The engaging keys of the ranked corpus, and the key that signs zap receipts
// as a wallet's server would.
const engagerNames = ['f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'zapper'];
const hour = 3600;
const day = 86400;
const week = 7 * day;

// Notes with words, each engaged by a plan, and profiles for autocomplete.
// Every engagement event records what it adds as the relay counts it: which
// note, by whom, and under which of the sums (engaged, replied, reacted, the
// millisatoshi zapped). The oracle scores from these records alone.
function rankedBatch() {
  const keys = Object.fromEntries([...keyNames, ...engagerNames].map((n) => [n, generateSecretKey()]));
  const now = Math.floor(Date.now() / 1000);
  const entries = [];
  const byName = new Map();
  const add = (name, who, at, kind, content, tags = [], engages) => {
    const event = finalizeEvent({ kind, created_at: at, tags, content }, keys[who]);
    const x = { batch: 1, name, who, event, engages };
    entries.push(x);
    byName.set(name, x);
    return event;
  };
  // Ages far enough apart that rising's order holds through the test's
  // minutes; w7 and w8 older than a week, which rising leaves out.
  add('w1', 'alice', now - 2 * hour, 1, 'espresso at dawn');
  add('w2', 'bob', now - 5 * hour, 1, 'an espresso and a latte');
  add('w3', 'carol', now - day, 1, 'Espresso tonic, served cold');
  add('w4', 'dave', now - 3 * day, 1, 'latte art class');
  add('w5', 'erin', now - 12 * hour, 1, 'espresso beans from Kenya');
  add('w6', 'alice', now - 6 * day, 1, 'ESPRESSO machine repair');
  add('w7', 'bob', now - 10 * day, 1, 'espresso history lecture');
  add('w8', 'carol', now - 20 * day, 1, 'the latte to espresso ratio');
  add('w9', 'dave', now - 4 * hour, 1, 'espresso nobody engaged with');
  add('w10', 'erin', now - 30 * day, 1, 'matcha latte');
  add('w11', 'alice', now - 8 * hour, 1, 'espresso for two');
  add('w12', 'bob', now - 2 * day, 1, 'espresso shot https://pics.example.org/shot.jpg');
  // A comment is engagement of its own (on w1) and a word match of another kind.
  const w1 = byName.get('w1').event;
  add('c1', 'erin', now - 90 * 60, 1111, 'espresso is overrated', [['e', w1.id], ['p', w1.pubkey]], {
    target: 'w1', engaged: true, replied: true,
  });

  // The ways a key engages a note: what it adds, and the event.
  const ways = {
    like: [{ engaged: true, reacted: true }, (n) => ({ kind: 7, tags: [['e', n.id], ['p', n.pubkey]], content: '+' })],
    dislike: [{ reacted: true }, (n) => ({ kind: 7, tags: [['e', n.id], ['p', n.pubkey]], content: '-' })],
    repost: [{ engaged: true }, (n) => ({ kind: 6, tags: [['e', n.id], ['p', n.pubkey]], content: '' })],
    reply: [{ engaged: true, replied: true }, (n) => ({ kind: 1, tags: [['e', n.id, '', 'reply'], ['p', n.pubkey]], content: 'agreed' })],
    quote: [{ engaged: true }, (n) => ({ kind: 1, tags: [['q', n.id]], content: 'look at this' })],
  };
  // [note, way, engager keys]. w2's and w12's own authors engage them too,
  // which adds nothing; f0 likes w11 twice, which counts once.
  const plan = [
    ['w1', 'like', ['f0']], ['w1', 'repost', ['f1']], ['w1', 'reply', ['f2']],
    ['w2', 'dislike', ['f0']], ['w2', 'like', ['f1', 'bob']], ['w2', 'reply', ['f2', 'f3']],
    ['w3', 'quote', ['f0', 'f1']], ['w3', 'repost', ['f2']], ['w3', 'like', ['f3', 'f4']],
    ['w4', 'like', ['f1', 'f4', 'f5']], ['w4', 'reply', ['f2']], ['w4', 'dislike', ['f3']],
    ['w5', 'like', ['f0', 'f1', 'f2']], ['w5', 'reply', ['f3']],
    ['w6', 'repost', ['f0', 'f1', 'f2', 'f3', 'f4', 'f5']],
    ['w7', 'like', ['f0', 'f1', 'f2']],
    ['w8', 'reply', ['f4']], ['w8', 'dislike', ['f5']],
    ['w11', 'like', ['f0', 'f0']], ['w11', 'quote', ['f1']],
    ['w12', 'like', ['f5', 'bob']],
    ['c1', 'like', ['f3']], ['c1', 'reply', ['f4']],
  ];
  let turn = 0;
  for (const [note, way, engagers] of plan) {
    const n = byName.get(note).event;
    const [adds, make] = ways[way];
    for (const who of engagers) {
      const e = make(n);
      // Distinct seconds, so that no two events of one key are equal.
      add(`${way}-${note}-${who}-${turn}`, who, now - 60 + (turn++ % 50), e.kind, e.content, e.tags, { target: note, ...adds });
    }
  }
  // Zaps: receipts the zapper signs around a zap request the sender signed,
  // and a kind-8333 zap; a self-zap counts for nothing.
  const zap = (note, who, sats) => {
    const n = byName.get(note).event;
    const request = finalizeEvent(
      { kind: 9734, created_at: now - 30, content: '', tags: [['p', n.pubkey], ['e', n.id], ['amount', String(sats * 1000)], ['relays', `ws://127.0.0.1:${port}/`]] },
      keys[who],
    );
    add(`zap-${note}-${who}`, 'zapper', now - 30 + (turn++ % 20), 9735, '', [
      ['p', n.pubkey], ['e', n.id], ['bolt11', `lnbc${sats * 10}n1pzapfake`], ['description', JSON.stringify(request)],
    ], { target: note, by: who, msat: sats * 1000 });
  };
  zap('w1', 'f0', 1000);
  zap('w6', 'f2', 5000);
  zap('w6', 'f3', 2500);
  zap('w3', 'f4', 21);
  zap('w10', 'f1', 300);
  zap('w12', 'bob', 9000);
  {
    const n = byName.get('w5').event;
    add('zap8333-w5', 'f5', now - 20, 8333, '', [['e', n.id], ['p', n.pubkey], ['amount', '4000']], { target: 'w5', msat: 4000 * 1000 });
  }

  const profile = (name, who, at, fields) => add(name, who, at, 0, JSON.stringify(fields));
  profile('p1', 'alice', now - 5000, { name: 'Alicia', about: 'espresso first' });
  profile('p2', 'alice', now - 4000, { name: 'Alice', display_name: 'Alice Barista', about: 'espresso always' });
  profile('p3', 'dave', now - 3800, { name: 'Alistair', display_name: 'Ali Star' });
  profile('p4', 'erin', now - 3700, { name: 'Erin', about: 'latte lover' });
  return { keys, entries };
}

// The sums of each note's score record: the keys that engaged it under each
// sum (its author's never count) and the millisatoshi zapped.
function engagementSums(live) {
  const byName = new Map(live.map((x) => [x.name, x]));
  const sums = new Map();
  for (const x of live) {
    const g = x.engages;
    if (!g) continue;
    const target = byName.get(g.target);
    const by = g.by ?? x.who;
    if (!target || by === target.who) continue;
    if (!sums.has(target.name)) sums.set(target.name, { engaged: new Set(), replied: new Set(), reacted: new Set(), msat: 0 });
    const s = sums.get(target.name);
    for (const k of ['engaged', 'replied', 'reacted']) if (g[k]) s[k].add(by);
    s.msat += g.msat ?? 0;
  }
  return sums;
}

// A note's score under a ranked sort as the relay computes it: every key
// weighs 1000 without a web of trust; none when it has none.
const scoreOf = (sort, x, s, now) => {
  if (!s) return undefined;
  const at = x.event.created_at;
  const e = 1000 * s.engaged.size;
  const a = 1000 * s.replied.size;
  const b = 1000 * s.reacted.size;
  switch (sort) {
    case 'top':
      return e > 0 ? e : undefined;
    case 'hot':
      return e > 0 ? at / day + Math.log2(e / 1000) : undefined;
    case 'controversial':
      return a > 0 && b > 0 ? Math.sqrt(a + b) * Math.min(a, b) : undefined;
    case 'rising':
      return e > 0 && now <= at + week ? e / Math.max(now - at, 360) : undefined;
    case 'zaps':
      return s.msat > 0 ? 1000 * s.msat : undefined;
    default:
      throw new Error(`the oracle has no score for sort:${sort}`);
  }
};
const sameScore = (a, b) => Math.abs(a - b) <= 1e-9 * Math.max(Math.abs(a), Math.abs(b), 1);

// The word matches of a filter, live, newest first.
const oracleMatches = (entries, filter) => {
  const q = parseSearch(filter.search ?? '');
  const autocomplete = filter.kinds?.length === 1 && filter.kinds[0] === 0;
  return liveEntries(entries).filter(matches(filter, q, autocomplete)).sort(newestFirst);
};

// A ranked answer against the oracle: the scored matches by score, best
// first (equal scores in any order), the first of each author with distinct
// authors, cut to the limit. "ok" or what differs.
function rankedVerdict(entries, filter, got, now) {
  const q = parseSearch(filter.search);
  const sums = engagementSums(liveEntries(entries));
  const scored = oracleMatches(entries, filter)
    .map((x) => ({ x, score: scoreOf(q.sort, x, sums.get(x.name), now) }))
    .filter((r) => r.score !== undefined);
  let eligible = scored;
  if (q.distinct) {
    const best = new Map();
    for (const r of scored) best.set(r.x.event.pubkey, Math.max(best.get(r.x.event.pubkey) ?? -Infinity, r.score));
    eligible = scored.filter((r) => sameScore(r.score, best.get(r.x.event.pubkey)));
  }
  const wantScores = (q.distinct ? [...new Set(eligible.map((r) => r.x.event.pubkey))].map((p) => eligible.find((r) => r.x.event.pubkey === p).score) : scored.map((r) => r.score))
    .sort((a, b) => b - a)
    .slice(0, filter.limit);
  const names = (xs) => xs.map(label(entries)).join(' ') || '(none)';
  const want = [...eligible].sort((a, b) => b.score - a.score);
  const differs = () => `got ${names(got)} want ${names(want.map((r) => r.x.event))}${q.distinct ? ' (one each of authors)' : ''} (equal scores in any order) up to ${filter.limit}`;
  if (got.length !== wantScores.length || new Set(got.map((e) => e.id)).size !== got.length) return differs();
  if (q.distinct && new Set(got.map((e) => e.pubkey)).size !== got.length) return differs();
  const fine = got.every((e, i) => {
    const r = eligible.find((y) => y.x.event.id === e.id);
    return r !== undefined && sameScore(r.score, wantScores[i]);
  });
  return fine ? 'ok' : differs();
}

// The ranked searches: every sort the oracle scores, with words, excluded
// words, kinds, a window, a condition, distinct authors and limits.
const rankedSearches = (now) => [
  ['top', { kinds: [1], search: 'espresso sort:top', limit: 50 }],
  ['top-any-kind', { search: 'espresso sort:top', limit: 50 }],
  ['top-limit', { search: 'espresso sort:top', limit: 3 }],
  ['top-distinct', { search: 'espresso sort:top distinct:author', limit: 50 }],
  ['top-excluded', { search: 'espresso -latte sort:top', limit: 50 }],
  ['top-window', { search: 'espresso sort:top', since: now - week, limit: 50 }],
  ['top-media', { search: 'espresso media:true sort:top', limit: 50 }],
  ['top-two-words', { search: 'latte espresso sort:top', limit: 50 }],
  ['hot', { kinds: [1], search: 'espresso sort:hot', limit: 50 }],
  ['hot-limit', { search: 'espresso sort:hot', limit: 2 }],
  ['hot-distinct', { search: 'espresso sort:hot distinct:author', limit: 50 }],
  ['hot-latte', { search: 'latte sort:hot', limit: 50 }],
  ['controversial', { search: 'espresso sort:controversial', limit: 50 }],
  ['controversial-latte', { search: 'latte sort:controversial', limit: 50 }],
  ['rising', { search: 'espresso sort:rising', limit: 50 }],
  ['rising-kinds', { kinds: [1], search: 'espresso sort:rising', limit: 3 }],
  ['zaps', { search: 'espresso sort:zaps', limit: 50 }],
  ['zaps-latte', { search: 'latte sort:zaps', limit: 50 }],
];

// COUNTs with search: [name, filters]. The oracle counts the live matches
// (their distinct authors with distinct:author), the union of the filters'.
const countSearches = (now) => [
  ['words', [{ search: 'espresso' }]],
  ['kinds', [{ kinds: [1], search: 'espresso' }]],
  ['comment-kind', [{ kinds: [1111], search: 'espresso' }]],
  ['excluded', [{ search: 'espresso -latte' }]],
  ['two-words', [{ search: 'latte espresso' }]],
  ['condition', [{ search: 'espresso media:true' }]],
  ['no-media', [{ search: 'espresso media:false' }]],
  ['window', [{ search: 'latte', since: now - week }]],
  ['distinct', [{ search: 'espresso distinct:author' }]],
  ['distinct-kinds', [{ kinds: [1], search: 'latte distinct:author' }]],
  ['autocomplete', [{ kinds: [0], search: 'ali' }]],
  ['autocomplete-replaced', [{ kinds: [0], search: 'alic' }]],
  ['profile-words', [{ kinds: [0], search: 'espresso' }]],
  ['no-match', [{ search: 'ristretto' }]],
  ['union', [{ search: 'espresso' }, { search: 'latte' }]],
];

const oracleCount = (entries, filters) => {
  const hits = new Map();
  for (const f of filters) for (const x of oracleMatches(entries, f)) hits.set(x.event.id, x);
  const distinct = filters.some((f) => parseSearch(f.search ?? '').distinct);
  return distinct ? new Set([...hits.values()].map((x) => x.event.pubkey)).size : hits.size;
};

// COUNT through nostr-tools: the number, or why there is none.
const countOf = (relay, filters) =>
  Promise.race([
    relay.count(filters, {}).then((n) => ({ n }), (err) => ({ end: `closed ${err.message}` })),
    new Promise((resolve) => setTimeout(() => resolve({ end: 'timed out' }), 10000)),
  ]);

async function runRanked() {
  const { entries } = loadCorpus();
  const relay = await connect(port);
  const seen = [];
  const now = Math.floor(Date.now() / 1000);
  for (const [name, filter] of rankedSearches(now)) {
    const { got, end } = await request(relay, [filter]);
    seen.push(...got);
    console.log(`${name} ${end === 'eose' ? rankedVerdict(entries, filter, got, Math.floor(Date.now() / 1000)) : end}`);
  }
  for (const [name, filters] of countSearches(now)) {
    const { n, end } = await countOf(relay, filters);
    const want = oracleCount(entries, filters);
    console.log(`count-${name} ${end ?? (n === want ? 'ok' : `got ${n} want ${want}`)}`);
  }
  console.log(`verified ${seen.filter((e) => verifyEvent({ ...e })).length} of ${seen.length}`);
  relay.close();
}

// The filters the commands select with, a word search each, with and
// without a limit.
const commandFilters = [
  ['words', { search: 'espresso' }],
  ['words-limit', { search: 'espresso', limit: 3 }],
  ['excluded-kinds', { kinds: [1], search: 'espresso -latte' }],
  ['top-limit', { search: 'espresso sort:top', limit: 2 }],
  ['new-limit', { search: 'latte sort:new', limit: 2 }],
  ['autocomplete', { kinds: [0], search: 'ali' }],
];

const selectionsFile = () => `${file}.selections`;

// Each command filter's REQ, checked against the oracle as far as it knows
// the answer, its ids kept for the commands: "<name> <n> <d> <filter>", or
// "<name> bad <why>". <d> is what a deletion by the filter removes: what the
// REQ returned, and without a limit also the replaced versions kept at the
// addresses of what it returned, which go with them.
async function runSelections() {
  const { entries } = loadCorpus();
  const relay = await connect(port);
  const kept = {};
  for (const [name, filter] of commandFilters) {
    const { got, end } = await request(relay, [filter]);
    const q = parseSearch(filter.search);
    const all = oracleMatches(entries, filter);
    const ids = new Set(all.map((x) => x.event.id));
    let why;
    if (end !== 'eose') why = end;
    else if (q.sort !== 'relevance' && q.sort !== 'new') {
      const v = rankedVerdict(entries, filter, got, Math.floor(Date.now() / 1000));
      if (v !== 'ok') why = v;
    } else if (got.length !== Math.min(all.length, filter.limit ?? Infinity) || !got.every((e) => ids.has(e.id)))
      why = `got ${got.map(label(entries)).join(' ')} of ${all.map((x) => x.name).join(' ')}`;
    else if (q.sort === 'new' && !got.every((e, i) => e.id === all[i].event.id)) why = 'not newest first';
    if (!why && !got.every((e) => verifyEvent({ ...e }))) why = 'not verified';
    kept[name] = got.map((e) => e.id);
    const slots = new Set(got.map(slotOf).filter((a) => a !== undefined));
    const history = filter.limit === undefined ? entries.filter((x) => slots.has(slotOf(x.event)) && !got.some((e) => e.id === x.event.id)) : [];
    console.log(why ? `${name} bad ${why}` : `${name} ${got.length} ${got.length + history.length} ${JSON.stringify(filter)}`);
  }
  writeFileSync(selectionsFile(), JSON.stringify(kept));
  relay.close();
}

// An export's lines against the REQ's answer for the same filter: the same
// events, each verified, in the order they were stored (the corpus's order:
// each publish waited for its OK).
function checkExport(name, exported) {
  const { entries } = loadCorpus();
  const wanted = JSON.parse(readFileSync(selectionsFile(), 'utf8'))[name];
  const lines = readFileSync(exported, 'utf8').split('\n').filter((l) => l.length > 0);
  const events = lines.map((l) => JSON.parse(l));
  const at = (id) => entries.findIndex((x) => x.event.id === id);
  const stored = [...wanted].sort((a, b) => at(a) - at(b));
  const names = (ids) => ids.map((id) => entries[at(id)]?.name ?? `?${id.slice(0, 8)}`).join(' ') || '(none)';
  const got = events.map((e) => e.id);
  if (got.length !== stored.length || !got.every((id, i) => id === stored[i]))
    return `got ${names(got)} want ${names(stored)}`;
  if (!events.every((e) => verifyEvent({ ...e }))) return 'not verified';
  return 'ok';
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
} else if (mode === 'engage') {
  const { keys, entries } = rankedBatch();
  const hex = Object.fromEntries(Object.entries(keys).map(([n, k]) => [n, Buffer.from(k).toString('hex')]));
  writeFileSync(file, `${JSON.stringify({ keys: hex })}\n`);
  appendEntries(entries);
  await publishAll(entries);
} else if (mode === 'ranked') {
  await runRanked();
} else if (mode === 'selections') {
  await runSelections();
} else if (mode === 'exported') {
  console.log(`exported ${checkExport(process.argv[5], process.argv[6])}`);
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
