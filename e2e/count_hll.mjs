// For each case of a JSON file, [{"value":<first tag value>,"pubkeys":[<hex>...],"ours":<512 hex digits>}],
// prints one JSON line: the registers nostr-tools' nip45 builds from the same
// authors, and its estimate of the registers the relay gave.
//
//   node count_hll.mjs <cases.json>
import { readFileSync } from 'node:fs'
import { computeOffset, estimateCount, feedPubkey, hllDecode, hllEncode, newHll } from 'nostr-tools/nip45'

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'))
for (const c of cases) {
  const offset = computeOffset(c.value)
  let hll = newHll()
  for (const p of c.pubkeys) hll = feedPubkey(hll, p, offset)
  const ours = hllDecode(c.ours)
  if (ours === undefined) throw new Error(`not 256 registers in hex: ${c.ours}`)
  console.log(JSON.stringify({ hll: hllEncode(hll), estimate: estimateCount(ours) }))
}
