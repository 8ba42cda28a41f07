// Writes event lines for the import command, made and signed by nostr-tools,
// with broken lines mixed in, and prints the verdict of each input line in
// order: "ok <id>" for an event to be stored, "blank" for a line the command
// skips, else the reason it is refused.
//
//   node import_lines.mjs <out.jsonl> [good] [seed]
import { writeFileSync } from 'node:fs'
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure'
import { seeded } from './rng.mjs'

const out = process.argv[2]
const good = Number(process.argv[3] ?? 100)
const seed = Number(process.argv[4] ?? 1)
const { rand, int, pick } = seeded(seed)

const texts = ['hello', 'é', '中文', '😀', '\u2028', '"quoted"', 'back\\slash', '\t\n', '/', '']
const text = (n) => Array.from({ length: n }, () => pick(texts)).join('')

// Distinct keys: no event replaces another.
const make = (kind) =>
  finalizeEvent({ kind, created_at: 1700000000 + int(100000000), tags: [['t', text(2)]], content: text(1 + int(20)) },
    generateSecretKey())
const flipHex = (s, at) => s.slice(0, at) + (parseInt(s[at], 16) ^ 1).toString(16) + s.slice(at + 1)

const chunks = [] // Buffers of whole lines, ends included
const verdicts = []
const line = (bytes, verdict, end = '\n') => {
  chunks.push(Buffer.concat([typeof bytes === 'string' ? Buffer.from(bytes, 'utf8') : bytes, Buffer.from(end)]))
  verdicts.push(verdict)
}

const broken = [
  () => line('not json', 'not a NIP-01 event'),
  () => line(JSON.stringify(make(1)).slice(0, 60), 'not a NIP-01 event'),
  () => {
    // Invalid UTF-8 inside the content.
    const e = JSON.stringify(make(1))
    const at = e.indexOf('"content":"') + 11
    line(Buffer.concat([Buffer.from(e.slice(0, at)), Buffer.from([0xff, 0xc3]), Buffer.from(e.slice(at))]),
      'not a NIP-01 event')
  },
  () => {
    const e = make(1)
    e.content += 'x'
    line(JSON.stringify(e), 'invalid: event id does not match')
  },
  () => {
    const e = make(1)
    e.sig = flipHex(e.sig, int(128))
    line(JSON.stringify(e), 'invalid: bad signature')
  },
  () => line(JSON.stringify(make(20000 + int(10000))), 'ephemeral'),
  () => line('', 'blank'),
  () => line('   \t', 'blank'),
]

for (let i = 0; i < good; i++) {
  const e = make(pick([1, 7, 1984, 9735]))
  // CRLF ends now and then, the last line without any.
  const end = i === good - 1 ? '' : rand() < 0.2 ? '\r\n' : '\n'
  if (i < good - 1 && rand() < 0.3) pick(broken)()
  line(JSON.stringify(e), `ok ${e.id}`, end)
}
// Every kind of broken line at least once, before the last good one.
const last = chunks.pop()
const lastVerdict = verdicts.pop()
for (const b of broken) b()
chunks.push(last)
verdicts.push(lastVerdict)

writeFileSync(out, Buffer.concat(chunks))
process.stdout.write(verdicts.join('\n') + '\n')
