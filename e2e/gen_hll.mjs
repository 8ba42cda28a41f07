// Prints reference HyperLogLog data computed by nostr-tools' nip45, one JSON line each:
//   {"offset_of":<text>,"offset":<n>}                   computeOffset of a tag value
//   {"value":<text>,"offset":<n>,"pubkeys":[<hex>...],"hll":<512 hex digits>}
//                                                        feedPubkey of every pubkey, in order
// Values and pubkeys come from a seeded generator, plus a few real keys made fresh
// each run and pubkeys built to hit the largest and smallest ranks.
//
//   node gen_hll.mjs [seed]
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure'
import { computeOffset, feedPubkey, hllEncode, newHll } from 'nostr-tools/nip45'
import { seeded } from './rng.mjs'

const seed = Number(process.argv[2] ?? 1)

const { rand, int, pick } = seeded(seed)

function hex(bytes) {
  let s = ''
  for (let i = 0; i < bytes; i++) s += int(256).toString(16).padStart(2, '0')
  return s
}

const words = ['nostr', 'bitcoin', 'zap', 'hello world', 'é', '中文', '😀', 'a', 'GM', 'x'.repeat(200)]
const slugs = ['', 'my-article', 'with space', 'ünï', '1']

function word() {
  return pick(words) + (rand() < 0.5 ? String(int(100000)) : '')
}

// Offsets: values where nostr-tools and the relay apply the same rule (plain hex,
// addresses with a numeric kind and a d without colons, anything else hashed).
const offsetValues = [
  '', 'nostr', ' ', hex(32), '0'.repeat(64), 'f'.repeat(64),
  hex(32).toUpperCase(),           // not lowercase: hashed
  hex(32).slice(0, 63),            // 63 digits: hashed
  hex(32) + '0',                   // 65 digits: hashed
  `30023:${hex(32)}:my-article`,
  `30023:${hex(32)}:`,
  `+7:${hex(32)}:anything`,
  `0:${hex(32)}:d`,
  `65535:${hex(32)}:d`,
  `30023:${hex(31)}:d`,            // short pubkey: hashed
  `30023:${hex(32).toUpperCase()}:d`,
  `30023-${hex(32)}-d`,
]
for (let i = 0; i < 200; i++) {
  const r = rand()
  if (r < 0.3) offsetValues.push(hex(32))
  else if (r < 0.6) offsetValues.push(`${int(65536)}:${hex(32)}:${pick(slugs)}`)
  else offsetValues.push(word())
}
for (const v of offsetValues) {
  console.log(JSON.stringify({ offset_of: v, offset: computeOffset(v) }))
}

// Pubkeys whose rank bytes after `offset` give rank 57, 56 and 1.
function crafted(offset) {
  const out = []
  for (const rankBytes of ['00'.repeat(7), '00'.repeat(6) + '01', '80' + '00'.repeat(6), 'ff'.repeat(7)]) {
    const before = hex(offset)
    const index = int(256).toString(16).padStart(2, '0')
    const after = hex(32 - offset - 8)
    out.push(before + index + rankBytes + after)
  }
  return out
}

const realKeys = Array.from({ length: 20 }, () => getPublicKey(generateSecretKey()))

const values = [hex(32), `30023:${hex(32)}:d`, 'nostr', word(), `1:${hex(32)}:`]
for (const value of values) {
  const offset = computeOffset(value)
  for (const size of [0, 1, 10, 300, 3000]) {
    const pubkeys = Array.from({ length: size }, () => hex(32))
    // Repeats: the same author twice changes nothing.
    if (size >= 10) pubkeys.push(pubkeys[0], pubkeys[1])
    if (size >= 300) pubkeys.push(...crafted(offset), ...realKeys)
    let hll = newHll()
    for (const p of pubkeys) hll = feedPubkey(hll, p, offset)
    console.log(JSON.stringify({ value, offset, pubkeys, hll: hllEncode(hll) }))
  }
}
