// The landing page as the relay serves it, in Debian's chromium: its tiles
// fill from the relay's own "stats", and a page of another origin (another
// loopback port) reads "/" and "stats" across origins, a preflighted request
// among them. Prints "ok <check>" or "fail <check>: <why>", then "done".
//
//   node relay_browser.mjs http://127.0.0.1:PORT <expected events> <scratch dir>
import { createServer } from 'node:http'
import { launchChromium } from './chromium.mjs'

const [relay, events, scratch] = process.argv.slice(2)
let failed = 0
const check = (name, cond, why) => {
  if (cond) return console.log(`ok ${name}`)
  failed++
  console.log(`fail ${name}: ${why}`)
}

const other = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })
  res.end('<!DOCTYPE html><title>elsewhere</title>')
})
const otherPort = await new Promise((resolve) => other.listen(0, '127.0.0.1', () => resolve(other.address().port)))

const { browser, close } = await launchChromium(scratch)
try {
  const tab = await browser.newPage()
  const errors = []
  tab.on('pageerror', (e) => errors.push(String(e)))
  await tab.goto(relay + '/', { waitUntil: 'load' })
  try {
    await tab.waitForFunction((n) => document.getElementById('t-events').getAttribute('aria-label') === n &&
      document.getElementById('state').textContent === 'Online', { timeout: 8000 }, events)
    check('tiles from the relay', true)
  } catch (e) {
    const seen = await tab.evaluate(() => [document.getElementById('t-events').getAttribute('aria-label'),
      document.getElementById('state').textContent])
    check('tiles from the relay', false, JSON.stringify(seen))
  }
  check('no script errors', errors.length === 0, errors.join(' | '))

  const page = await browser.newPage()
  await page.goto(`http://127.0.0.1:${otherPort}/`, { waitUntil: 'load' })
  const seen = await page.evaluate(async (base) => {
    const out = {}
    try {
      const r = await fetch(base + '/')
      out.root = [r.status, r.headers.get('content-type'), (await r.text()).startsWith('<!DOCTYPE html>')]
    } catch (e) { out.root = String(e) }
    try {
      const r = await fetch(base + '/', { headers: { Accept: 'application/nostr+json' } })
      out.document = [r.status, (await r.json()).name]
    } catch (e) { out.document = String(e) }
    try {
      // A header of its own makes the browser ask OPTIONS first.
      const r = await fetch(base + '/stats', { headers: { 'x-poll': '1' }, cache: 'no-store' })
      out.stats = [r.status, Object.keys(await r.json()).join(',')]
    } catch (e) { out.stats = String(e) }
    return out
  }, relay)
  check('another origin reads root', JSON.stringify(seen.root) === '[200,"text/html; charset=utf-8",true]',
    JSON.stringify(seen.root))
  check('another origin reads the document', Array.isArray(seen.document) && seen.document[0] === 200,
    JSON.stringify(seen.document))
  check('another origin reads stats after a preflight',
    JSON.stringify(seen.stats) === '[200,"events,connections,answer_ms,requests,uptime_secs"]', JSON.stringify(seen.stats))
} catch (e) {
  check('harness', false, String(e && e.stack ? e.stack : e))
} finally {
  await close()
  other.close()
}
console.log('done')
process.exit(failed ? 1 : 0)
