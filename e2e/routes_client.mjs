// Reads the relay's information document as clients do (nostr-tools'
// fetchRelayInformation) and "/" and "stats" as a page of another origin
// would, printing one line per check:
//   nip11 <document as JSON>
//   root <status> <access-control-allow-origin> <content-type>
//   stats <status> <access-control-allow-origin> <cache-control> <body>
//
//   node routes_client.mjs ws://127.0.0.1:PORT
import { fetchRelayInformation } from 'nostr-tools/nip11'

const ws = process.argv[2]
const http = ws.replace('ws://', 'http://')
const origin = { Origin: 'http://127.0.0.2:9999' }

console.log('nip11 ' + JSON.stringify(await fetchRelayInformation(ws)))
const root = await fetch(http + '/', { headers: origin })
await root.text()
console.log(['root', root.status, root.headers.get('access-control-allow-origin'), root.headers.get('content-type')].join(' '))
const stats = await fetch(new URL('stats', http + '/'), { headers: origin, cache: 'no-store' })
console.log(['stats', stats.status, stats.headers.get('access-control-allow-origin'), stats.headers.get('cache-control'),
  await stats.text()].join(' '))
