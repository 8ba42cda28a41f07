// One step of a NIP-77 sync as nostr-tools' initiator plays it, for the relay's
// reconciliation tests. The initiator keeps no state between messages but its
// item set, so the test runs this once per round:
//
//   node neg_initiator.mjs <items file> init            the opening message
//   node neg_initiator.mjs <items file> <reply file>    the answer to a reply
//
// The items file holds one "<created_at> <64 hex digits of id>" a line; a reply
// file holds the relay's message as hex. Prints "have <id>" and "need <id>" for
// the differences the reply shows, then "msg <hex>" for the next message, or
// "done" when nothing is left to reconcile.
//
// 2.26.1 ships lib/esm/nip77.js without a "./nip77" export: imported by path.
import { readFileSync } from 'node:fs'
import { Negentropy, NegentropyStorageVector } from './node_modules/nostr-tools/lib/esm/nip77.js'

const [itemsPath, step] = process.argv.slice(2)

const storage = new NegentropyStorageVector()
for (const line of readFileSync(itemsPath, 'utf8').split('\n')) {
  if (line === '') continue
  const [ts, id] = line.split(' ')
  storage.insert(Number(ts), id)
}
storage.seal()
// The frame size limit NegentropySync gives its initiator.
const neg = new Negentropy(storage)

const out = []
if (step === 'init') {
  out.push('msg ' + neg.initiate())
} else {
  const reply = readFileSync(step, 'utf8').trim()
  const next = neg.reconcile(
    reply,
    (id) => out.push('have ' + id),
    (id) => out.push('need ' + id),
  )
  out.push(next === null ? 'done' : 'msg ' + next)
}
process.stdout.write(out.join('\n') + '\n')
