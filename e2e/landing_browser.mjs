// Drives the landing page in Debian's chromium (puppeteer-core). The page is
// printed from a config by the test program given, served on loopback beside a
// fake "stats" and a fake relay (ws) that answers the operator lookup; every
// host name resolves to loopback, so nothing leaves the machine.
// Prints "ok <check>" or "fail <check>: <why>" per check, then "done".
//
//   node landing_browser.mjs <print_pages binary> <scratch dir>
import { execFileSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { WebSocketServer } from 'ws'
import { launchChromium } from './chromium.mjs'

const [printPages, scratch] = process.argv.slice(2)
const OPERATOR = '7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e'
const NAME = `Tom & "Jerry's" <b>relay</b>`
const DESCRIPTION = `<i>fast</i> & "free" 'relay'`
const CONTACT = `<ops> & "team" 'desk'`
const HOSTILE = '<img src=x onerror="window.__pwned=1">'

let failed = 0
const ok = (name) => console.log(`ok ${name}`)
const fail = (name, why) => {
  failed++
  console.log(`fail ${name}: ${why}`)
}
const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)))

// The fake relay: answers a profile REQ with the events the scenario holds.
let profileEvents = []
const relayHttp = createServer()
const relayPort = await listen(relayHttp)
const wss = new WebSocketServer({ server: relayHttp })
wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    let msg
    try { msg = JSON.parse(String(data)) } catch { return }
    if (msg[0] !== 'REQ') return
    for (const ev of profileEvents) ws.send(JSON.stringify(['EVENT', msg[1], ev]))
    ws.send(JSON.stringify(['EOSE', msg[1]]))
  })
})
const profile = (created_at, content) => ({
  id: '0'.repeat(64), pubkey: OPERATOR, created_at, kind: 0, tags: [], content: JSON.stringify(content), sig: '0'.repeat(128),
})

// The page and its fake status document.
let stats = { status: 200, body: '' }
const setStats = (doc) => { stats = { status: 200, body: JSON.stringify(doc) } }
let page = ''
const pageHttp = createServer((req, res) => {
  if (req.url === '/') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })
    return res.end(page)
  }
  if (req.url === '/stats') {
    res.writeHead(stats.status, { 'content-type': 'application/json', 'cache-control': 'no-store' })
    return res.end(stats.body)
  }
  res.writeHead(404)
  res.end()
})
const pagePort = await listen(pageHttp)

const config = join(scratch, 'kavro-relay.toml')
const q = (s) => JSON.stringify(s)  // a TOML basic string is a JSON string here
writeFileSync(config, [
  `url = ${q(`ws://127.0.0.1:${relayPort}`)}`,
  `public_url = ${q(`http://127.0.0.1:${pagePort}`)}`,
  `name = ${q(NAME)}`,
  `description = ${q(DESCRIPTION)}`,
  `contact = ${q(CONTACT)}`,
  `pubkey = ${q(OPERATOR)}`,
  `data_dir = ${q(join(scratch, "data"))}`,
  '',
].join('\n'))
page = execFileSync(printPages, [config], { encoding: 'utf8' })

const { browser, close } = await launchChromium(scratch)
const errors = []
const tab = await browser.newPage()
tab.on('pageerror', (e) => errors.push(String(e)))

const poll = () => tab.evaluate(() => document.dispatchEvent(new Event('visibilitychange')))
const label = (id) => tab.$eval('#' + id, (el) => el.getAttribute('aria-label'))
// Long enough for a loaded machine to fetch and render: each wait ends as soon
// as the page gets there, and none waits for something not to happen.
const WAIT_MS = 60000
const waitFor = async (name, fn, arg) => {
  try {
    await tab.waitForFunction(fn, { timeout: WAIT_MS }, arg)
    return true
  } catch (e) {
    fail(name, 'timed out: ' + String(e.message).split('\n')[0])
    return false
  }
}
const check = (name, cond, why) => (cond ? ok(name) : fail(name, why))

try {
  // Scenario one: a hostile display name, a javascript: picture, an older profile first.
  profileEvents = [profile(100, { name: 'old name' }), profile(200, { display_name: HOSTILE, picture: 'javascript:window.__pwned=2' })]
  setStats({ events: 1234567, connections: 4321, answer_ms: 3.456, requests: 250400, uptime_secs: 93784 })
  await tab.goto(`http://127.0.0.1:${pagePort}/`, { waitUntil: 'load' })

  // Settings with < & " ' are literal text.
  const texts = await tab.evaluate(() => ({
    title: document.title,
    h1: document.querySelector('h1').textContent,
    lead: document.querySelector('.lead').textContent,
    contact: document.querySelector('.contact').textContent,
    markup: document.querySelectorAll('main b, main i, footer b, .contact *').length,
  }))
  check('settings are literal text', texts.title === NAME && texts.h1 === NAME && texts.lead === DESCRIPTION &&
    texts.contact === CONTACT && texts.markup === 0, JSON.stringify(texts))

  // The tiles fill from the status document, as rolling digits.
  if (await waitFor('tiles filled', () => document.getElementById('t-events').getAttribute('aria-label') === '1.2M')) {
    const tiles = { events: await label('t-events'), open: await label('t-open'), answer: await label('t-answer'),
      requests: await label('t-requests') }
    const status = await tab.evaluate(() => ({
      state: document.getElementById('state').textContent,
      since: document.getElementById('since').textContent,
      off: document.getElementById('status').classList.contains('off'),
    }))
    check('tiles filled', tiles.events === '1.2M' && tiles.open === '4,321' && tiles.answer === '3.46' &&
      tiles.requests === '250K' && status.state === 'Online' && status.since === 'up 1d 2h' && !status.off,
    JSON.stringify({ tiles, status }))
    const reels = await tab.$eval('#t-open', (el) => ({
      slots: el.querySelectorAll('.slot').length,
      hidden: [...el.children].every((c) => c.getAttribute('aria-hidden') === 'true'),
      turns: [...el.querySelectorAll('.reel')].map((r) => parseFloat(r.style.transform.replace('translateY(', ''))),
    }))
    const want = [4, 3, 2, 1].map((d) => -1.15 * d)
    check('tiles roll', reels.slots === 4 && reels.hidden && reels.turns.every((t, i) => Math.abs(t - want[i]) < 1e-6),
      JSON.stringify(reels))
  }

  // The same shape turns the same reels; a new shape rebuilds them.
  await tab.$$eval('#t-open .reel', (rs) => rs.forEach((r) => { r.__kept = true }))
  setStats({ events: 1334567, connections: 4329, answer_ms: 120.4, requests: 999, uptime_secs: 3700 })
  await poll()
  if (await waitFor('reels turn in place', () => document.getElementById('t-open').getAttribute('aria-label') === '4,329')) {
    const same = await tab.$eval('#t-open', (el) => {
      const rs = [...el.querySelectorAll('.reel')]
      return rs.length === 4 && rs.every((r) => r.__kept) && Math.abs(parseFloat(rs[3].style.transform.replace('translateY(', '')) + 1.15 * 9) < 1e-6
    })
    const others = { answer: await label('t-answer'), requests: await label('t-requests'),
      since: await tab.$eval('#since', (el) => el.textContent) }
    check('reels turn in place', same && others.answer === '120' && others.requests === '999' && others.since === 'up 1h 1m',
      JSON.stringify({ same, others }))
  }

  // A failing status endpoint: "Reconnecting", the numbers kept; then back.
  stats = { status: 500, body: '' }
  await poll()
  if (await waitFor('reconnecting on 500', () => document.getElementById('state').textContent === 'Reconnecting')) {
    const s = await tab.evaluate(() => ({
      since: document.getElementById('since').textContent,
      off: document.getElementById('status').classList.contains('off'),
      events: document.getElementById('t-events').getAttribute('aria-label'),
    }))
    check('reconnecting on 500', s.since === '' && s.off && s.events === '1.3M', JSON.stringify(s))
  }
  stats = { status: 200, body: 'not json' }
  await tab.evaluate(() => { document.getElementById('state').textContent = 'x' })
  await poll()
  await waitFor('reconnecting on a body that is not JSON', () => document.getElementById('state').textContent === 'Reconnecting') &&
    ok('reconnecting on a body that is not JSON')
  setStats({ events: 5, connections: 0, answer_ms: 0.0, requests: 0, uptime_secs: 59 })
  await poll()
  if (await waitFor('back online', () => document.getElementById('state').textContent === 'Online')) {
    const s = await tab.evaluate(() => ({
      off: document.getElementById('status').classList.contains('off'),
      events: document.getElementById('t-events').getAttribute('aria-label'),
      since: document.getElementById('since').textContent,
    }))
    check('back online', !s.off && s.events === '5' && s.since === 'up 0m', JSON.stringify(s))
  }

  // The operator's profile: the newest event's display name as text, no element made, no script run.
  if (await waitFor('hostile display name is text', (h) => document.querySelector('.op-name').textContent === h, HOSTILE)) {
    const op = await tab.evaluate(() => ({
      children: document.querySelector('.op-name').children.length,
      pwned: window.__pwned,
      src: document.querySelector('.avatar img').getAttribute('src'),
      hidden: document.querySelector('.avatar img').hidden,
    }))
    check('hostile display name is text', op.children === 0 && op.pwned === undefined, JSON.stringify(op))
    check('javascript: picture ignored', op.src === null && op.hidden, JSON.stringify(op))
  }

  // The copy button.
  await tab.click('button.copy')
  await waitFor('copy button', () => document.querySelector('button.copy').textContent === 'Copied') &&
    (await waitFor('copy button', () => document.querySelector('button.copy').textContent === 'Copy')) && ok('copy button')

  // Scenario two: an https picture becomes the image's source.
  profileEvents = [profile(300, { name: '  Alice  ', picture: 'HTTPS://avatar.example/alice.png' })]
  await tab.reload({ waitUntil: 'load' })
  if (await waitFor('https picture used', () => document.querySelector('.op-name').textContent === 'Alice')) {
    const src = await tab.$eval('.avatar img', (img) => img.src)
    check('https picture used', src === 'https://avatar.example/alice.png', src)
  }
  // Under reduced motion the reels turn at once and the dot stands still; the
  // background canvas fades in once WebGL drew, and stays hidden without it.
  const calm = await browser.newPage()
  calm.on('pageerror', (e) => errors.push(String(e)))
  await calm.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }])
  await calm.goto(`http://127.0.0.1:${pagePort}/`, { waitUntil: 'load' })
  try {
    await calm.waitForFunction(() => document.getElementById('t-open').getAttribute('aria-label') === '0', { timeout: WAIT_MS })
    const motion = await calm.evaluate(() => {
      const reels = [...document.querySelectorAll('.reel')]
      const canvas = document.querySelector('canvas.silk')
      const probe = document.createElement('canvas')
      return {
        delays: [...new Set(reels.map((r) => r.style.transitionDelay))],
        durations: [...new Set(reels.map((r) => getComputedStyle(r).transitionDuration))],
        dot: getComputedStyle(document.querySelector('.dot')).animationName,
        webgl: !!probe.getContext('webgl'),
        ready: canvas.classList.contains('ready'),
      }
    })
    check('reduced motion', JSON.stringify(motion.delays) === '["0ms"]' && JSON.stringify(motion.durations) === '["0s"]' &&
      motion.dot === 'none', JSON.stringify(motion))
    check('canvas ready only with WebGL', motion.ready === motion.webgl, JSON.stringify(motion))
  } catch (e) {
    fail('reduced motion', String(e.message).split('\n')[0])
  }
  check('no script errors', errors.length === 0, errors.join(' | '))
} catch (e) {
  fail('harness', String(e && e.stack ? e.stack : e))
} finally {
  await close()
  wss.close()
  relayHttp.close()
  pageHttp.close()
}
console.log('done')
process.exit(failed ? 1 : 0)
