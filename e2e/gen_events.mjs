// Prints reference events made and signed by nostr-tools, one JSON line each:
//   {"expect":"ok"|"bad-id"|"bad-sig"|"bad-pubkey"|"refused","event":<event>,"ordered":<text>}
// "event" is nostr-tools' own JSON.stringify of the event (its key order, or the
// seven-element array form now and then); "ordered" is the same event stringified
// with the keys in id, pubkey, created_at, kind, tags, content, sig order.
// Contents and tags come from a seeded generator; the keys are fresh each run.
//
//   node gen_events.mjs [count] [seed]
import { finalizeEvent, generateSecretKey, getEventHash } from 'nostr-tools/pure'
import { seeded } from './rng.mjs'

const count = Number(process.argv[2] ?? 300)
const seed = Number(process.argv[3] ?? 1)

const { rand, int, pick } = seeded(seed)

const controls = Array.from({ length: 0x20 }, (_, i) => String.fromCharCode(i))
const fragments = [
  ...controls,
  '"', '\\', '/', '\x7f', '\\"', '""', '\\\\', '</script>',
  'é', 'ü', 'ß', 'Ω', '中文', 'русский', 'עברית', '\u0080', '\u00a0', '\u2028', '\u2029', '\ufeff', '\uffff',
  '😀', '𝄞', '🏳️‍🌈', '👍🏽', '\u{10ffff}',
  'hello', 'nostr', ' ', 'a', '0', '{}', '[]', ',', ':', 'null', 'true',
]

function nasty(maxFragments) {
  const n = int(maxFragments + 1)
  let s = ''
  for (let i = 0; i < n; i++) s += pick(fragments)
  return s
}

function hex(bytes) {
  let s = ''
  for (let i = 0; i < bytes; i++) s += int(256).toString(16).padStart(2, '0')
  return s
}

function content() {
  const r = rand()
  if (r < 0.1) return ''
  // Long contents, past any small write buffer.
  if (r < 0.2) return nasty(40).repeat(1 + int(2000))
  if (r < 0.25) return 'x'.repeat(1 + int(70000))
  return nasty(60)
}

function tag() {
  const r = rand()
  if (r < 0.08) return []
  if (r < 0.16) return [pick(['e', 'p', 't', 'd', ''])]
  if (r < 0.4) return [pick(['e', 'p']), hex(32), ...(rand() < 0.5 ? [pick(['', 'wss://relay.example.com', nasty(3)])] : [])]
  const n = 1 + int(6)
  const t = []
  for (let i = 0; i < n; i++) t.push(rand() < 0.1 ? '' : nasty(8))
  return t
}

function tags() {
  const r = rand()
  if (r < 0.15) return []
  const n = r < 0.25 ? 50 + int(300) : 1 + int(8)
  return Array.from({ length: n }, tag)
}

function createdAt() {
  return pick([0, 1, 4294967295, 1700000000 + int(100000000), int(4294967296)])
}

function kind() {
  return pick([0, 1, 3, 7, 1984, 9735, 30023, 65535, int(65536)])
}

const ordered = (e) =>
  JSON.stringify({
    id: e.id, pubkey: e.pubkey, created_at: e.created_at, kind: e.kind, tags: e.tags, content: e.content, sig: e.sig,
  })

const asArray = (e) => [e.id, e.pubkey, e.created_at, e.kind, e.tags, e.content, e.sig]

function emit(expect, e, arrayForm = false) {
  // Built as text so that nostr-tools' stringify of the event is what the relay reads.
  const ev = arrayForm ? JSON.stringify(asArray(e)) : JSON.stringify(e)
  process.stdout.write(`{"expect":${JSON.stringify(expect)},"event":${ev},"ordered":${JSON.stringify(ordered(e))}}\n`)
}

function make() {
  const template = { kind: kind(), created_at: createdAt(), tags: tags(), content: content() }
  return finalizeEvent(template, generateSecretKey())
}

for (let i = 0; i < count; i++) emit('ok', make(), i % 10 === 9)

// Deliberately broken events.
const flipHexBit = (s, at) => s.slice(0, at) + (parseInt(s[at], 16) ^ 1).toString(16) + s.slice(at + 1)
for (let i = 0; i < 6; i++) {
  const e = make()
  e.sig = flipHexBit(e.sig, int(128))
  emit('bad-sig', e)
}
for (let i = 0; i < 4; i++) {
  const e = make()
  e.content += 'x'
  emit('bad-id', e, i === 3)
}
for (let i = 0; i < 2; i++) {
  const e = make()
  e.tags = [...e.tags, ['t', 'added']]
  emit('bad-id', e)
}
// A well-formed id over a pubkey that is not the x coordinate of a curve point.
for (let i = 0; i < 2; i++) {
  const e = make()
  e.pubkey = 'eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34'
  e.id = getEventHash(e)
  emit('bad-pubkey', e)
}
// Lone surrogates: JSON.stringify writes them as \u escapes, which the relay refuses.
for (const s of ['\ud800', 'a\udfffb', '\udbff\u0041']) {
  const e = make()
  e.content = s
  emit('refused', e)
}
