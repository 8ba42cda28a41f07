// Debian's chromium under puppeteer-core, headless, in a fresh profile below
// `scratch`, with every host name resolved to loopback so that a page's
// outside addresses reach nothing beyond this machine.
import { mkdtempSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import puppeteer from 'puppeteer-core'

export async function launchChromium(scratch) {
  const userDataDir = mkdtempSync(join(scratch, 'chromium-'))
  const browser = await puppeteer.launch({
    executablePath: process.env.KAVRO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP * 127.0.0.1'],
  })
  const close = async () => {
    await browser.close()
    rmSync(userDataDir, { recursive: true, force: true })
  }
  return { browser, close }
}
