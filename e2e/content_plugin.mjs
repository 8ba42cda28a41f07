// A write-policy plugin that decides by the event's content: "reject" is
// rejected with "blocked: not wanted here", "shadow" is shadow-rejected with
// "ok", anything else is accepted. One JSON line in, one JSON line out.
//   write_policy_plugin = "node <path>/content_plugin.mjs"
import { createInterface } from 'node:readline';

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const { event } = JSON.parse(line);
  let answer = { id: event.id, action: 'accept' };
  if (event.content === 'reject') answer = { id: event.id, action: 'reject', msg: 'blocked: not wanted here' };
  if (event.content === 'shadow') answer = { id: event.id, action: 'shadowReject', msg: 'ok' };
  process.stdout.write(JSON.stringify(answer) + '\n');
}
