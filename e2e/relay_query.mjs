// A nostr-tools 2 connection to a relay on loopback, and a REQ read to its
// EOSE (or what came within ten seconds), shared by the scripts that check
// what the relay answers.
import WebSocket from 'ws';
import { AbstractRelay } from 'nostr-tools/abstract-relay';

// Events are checked by the callers, one by one, rather than dropped unseen.
export const connect = (port) =>
  AbstractRelay.connect(`ws://127.0.0.1:${port}/`, { verifyEvent: () => true, websocketImplementation: WebSocket });

export const query = (relay, filters) =>
  new Promise((resolve) => {
    const got = [];
    const timer = setTimeout(() => resolve(got), 10000);
    const sub = relay.subscribe(filters, {
      onevent: (e) => got.push(e),
      oneose: () => {
        clearTimeout(timer);
        sub.close();
        resolve(got);
      },
    });
  });
