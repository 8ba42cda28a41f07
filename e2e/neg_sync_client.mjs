// A whole NIP-77 sync against a relay over WebSocket, with nostr-tools'
// initiator (npm ws as the socket): NEG-OPEN with the filter and the opening
// message, then NEG-MSG for every reply until nothing is left, then NEG-CLOSE.
//
//   node neg_sync_client.mjs <port> <items file> <filter json> [frame size limit]
//
// The items file holds one "<created_at> <64 hex digits of id>" a line. Prints
// "have <id>" and "need <id>" for the differences, "reply <bytes>" for the size
// of each relay message's hex, then "done <rounds>", or "error <reason>" for
// a NEG-ERR or "notice <text>" for a NOTICE.
//
// 2.26.1 ships lib/esm/nip77.js without a "./nip77" export: imported by path.
import { readFileSync } from 'node:fs'
import WebSocket from 'ws'
import { Negentropy, NegentropyStorageVector } from './node_modules/nostr-tools/lib/esm/nip77.js'

const [port, itemsPath, filterJson, limit] = process.argv.slice(2)

const storage = new NegentropyStorageVector()
for (const line of readFileSync(itemsPath, 'utf8').split('\n')) {
  if (line === '') continue
  const [ts, id] = line.split(' ')
  storage.insert(Number(ts), id)
}
storage.seal()
const neg = limit ? new Negentropy(storage, Number(limit)) : new Negentropy(storage)

const out = []
let rounds = 0
const ws = new WebSocket(`ws://127.0.0.1:${port}/`)
const finish = (line) => {
  out.push(line)
  ws.close()
  // Exiting only once the output is written: a pipe takes it in pieces.
  process.stdout.write(out.join('\n') + '\n', () => process.exit(0))
}
const timer = setTimeout(() => finish('error timed out'), 60000)
ws.on('error', (e) => finish('error ' + e.message))
ws.on('open', () => {
  ws.send(JSON.stringify(['NEG-OPEN', 's', JSON.parse(filterJson), neg.initiate()]))
})
ws.on('message', (data) => {
  const msg = JSON.parse(data.toString())
  if (msg[0] === 'NOTICE') return finish('notice ' + msg[1])
  if (msg[0] === 'NEG-ERR') return finish('error ' + msg.slice(2).join(' '))
  if (msg[0] !== 'NEG-MSG') return
  rounds++
  out.push('reply ' + msg[2].length)
  const next = neg.reconcile(
    msg[2],
    (id) => out.push('have ' + id),
    (id) => out.push('need ' + id),
  )
  if (next === null) {
    ws.send(JSON.stringify(['NEG-CLOSE', 's']))
    clearTimeout(timer)
    // The close goes out before the socket does.
    setTimeout(() => finish('done ' + rounds), 50)
    return
  }
  ws.send(JSON.stringify(['NEG-MSG', 's', next]))
})
