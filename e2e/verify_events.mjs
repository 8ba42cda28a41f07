// Checks event JSON the relay rendered: for each line of the file, pairs of
//   <original event JSON>\t<rendered event JSON>
// prints "ok" when nostr-tools' verifyEvent accepts the rendered event and its
// seven members equal the original's, else "bad <line>: <why>".
//
//   node verify_events.mjs <file>
import { readFileSync } from 'node:fs'
import { verifyEvent } from 'nostr-tools/pure'

const fields = ['id', 'pubkey', 'created_at', 'kind', 'tags', 'content', 'sig']
const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0)
lines.forEach((line, i) => {
  const tab = line.indexOf('\t')
  const original = JSON.parse(line.slice(0, tab))
  const rendered = JSON.parse(line.slice(tab + 1))
  const keys = Object.keys(rendered).join(',')
  if (keys !== fields.join(',')) return console.log(`bad ${i + 1}: members ${keys}`)
  for (const f of fields) {
    if (JSON.stringify(rendered[f]) !== JSON.stringify(original[f])) return console.log(`bad ${i + 1}: ${f} differs`)
  }
  // verifyEvent caches its verdict on the object: check a fresh one.
  if (!verifyEvent({ ...rendered })) return console.log(`bad ${i + 1}: verifyEvent refused it`)
  console.log('ok')
})
