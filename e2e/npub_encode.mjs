// Prints the NIP-19 npub of each 64-hex-digit key given, one a line, as
// nostr-tools encodes it.
//
//   node npub_encode.mjs <hex> [<hex> ...]
import { npubEncode } from 'nostr-tools/nip19'

for (const hex of process.argv.slice(2)) console.log(npubEncode(hex))
