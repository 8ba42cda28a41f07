// Node's own fetch against the relay's HTTP server on loopback: one line per
// request, "METHOD PATH STATUS name=value ... body=BODY" (headers sorted, the
// date and connection headers left out), then whether two requests in a row
// came over one kept-alive connection (the server echoes the peer on /peer).
//   node http_fetch.mjs <port>
const base = `http://127.0.0.1:${process.argv[2]}`;

async function show(method, path) {
  const res = await fetch(base + path, { method });
  const body = await res.text();
  const headers = [];
  for (const [name, value] of res.headers) {
    if (name === 'date' || name === 'connection' || name === 'keep-alive') continue;
    headers.push(`${name}=${value}`);
  }
  console.log(`${method} ${path} ${res.status} ${headers.join(' ')} body=${body}`);
}

try {
  await show('GET', '/');
  await show('HEAD', '/');
  await show('OPTIONS', '/');
  await show('GET', '/nope');
  await show('POST', '/');
  await show('GET', '/stats/');
  const first = await (await fetch(base + '/peer')).text();
  // fetch hands a finished connection back to its pool a moment later.
  await new Promise((resolve) => setTimeout(resolve, 200));
  const second = await (await fetch(base + '/peer')).text();
  console.log(`one connection: ${first === second}`);
} catch (e) {
  console.log(`failed: ${e.message} ${e.cause ? e.cause.message : ''}`);
  process.exit(1);
}
