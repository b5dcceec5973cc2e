// End to end in a real browser: the built UI served on 127.0.0.1:4001, a real
// broker on free ports (named to the page by /config.json), messages sent with
// Debian's mllp_send, Debian's chromium driven by playwright-core.
//
//   node e2e/run.mjs --broker PATH/zendra --dist ui/dist --out DIR
//
// Screenshots of what a person sees (1200x800) are written to DIR. Exits 0
// when every step passes.
import { spawn, execFile } from 'node:child_process'
import { createServer } from 'node:http'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, normalize, resolve } from 'node:path'
import { promisify } from 'node:util'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'

const run = promisify(execFile)
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
)
const broker = resolve(args.broker ?? '')
const dist = resolve(args.dist ?? 'dist')
const out = resolve(args.out ?? 'e2e-out')
assert.ok(existsSync(broker), `broker executable not found: ${broker}`)
assert.ok(existsSync(join(dist, 'index.html')), `built UI not found in ${dist}`)
mkdirSync(out, { recursive: true })

const home = mkdtempSync(join(tmpdir(), 'zendra-ui-e2e-'))
const cleanups = []
const log = (...a) => console.log('[e2e]', ...a)

async function freePort() {
  const server = createServer()
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const { port } = server.address()
  await new Promise((r) => server.close(r))
  return port
}

async function until(what, check, limitMs = 20000, everyMs = 100) {
  const deadline = Date.now() + limitMs
  let last
  while (Date.now() < deadline) {
    try {
      const value = await check()
      if (value) return value
    } catch (e) {
      last = e
    }
    await new Promise((r) => setTimeout(r, everyMs))
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`)
}

// --- the webhook receiver: 500 for every message, except that a message
// with control id HANG is held open until released.
const held = []
const receiver = createServer((req, res) => {
  let body = ''
  req.on('data', (c) => (body += c))
  req.on('end', () => {
    if (body.includes('|HANG|')) held.push(res)
    else res.writeHead(500).end()
  })
})
await new Promise((r) => receiver.listen(0, '127.0.0.1', r))
cleanups.push(() => {
  for (const res of held) res.writeHead(500).end()
  receiver.close()
})
const releaseHeld = () => {
  for (const res of held.splice(0)) res.writeHead(500).end()
}

// --- the broker
const tcpPort = await freePort()
const apiPort = await freePort()
const api = `http://127.0.0.1:${apiPort}`
const configFile = join(home, 'config.yaml')
writeFileSync(
  configFile,
  `tcp:\n  host: 127.0.0.1\n  port: ${tcpPort}\n  enabled: true\n` +
    `watcher:\n  enabled: false\n` +
    `workers:\n  count: 1\n  max_attempts: 1\n` +
    `api:\n  host: 127.0.0.1\n  port: ${apiPort}\n  enabled: true\n` +
    `sinks:\n  - type: webhook\n    url: http://127.0.0.1:${receiver.address().port}/hl7\n    timeout: 120\n`,
)
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_DATA_HOME: join(home, '.local', 'share'),
  XDG_CACHE_HOME: join(home, '.cache'),
  XDG_RUNTIME_DIR: home,
}
let brokerProcess = null
async function startBroker() {
  brokerProcess = spawn(broker, ['--config', configFile, '--data-dir', join(home, 'queue')], { env, stdio: ['ignore', 'ignore', 'pipe'] })
  let stderr = ''
  brokerProcess.stderr.on('data', (c) => (stderr += c))
  brokerProcess.on('exit', (code) => code && log('broker exited', code, stderr.slice(-2000)))
  await until('the broker API', async () => (await fetch(`${api}/livez`)).ok, 10000)
}
async function stopBroker() {
  const p = brokerProcess
  brokerProcess = null
  if (!p || p.exitCode !== null) return
  const exited = new Promise((r) => p.on('exit', r))
  p.kill('SIGTERM')
  const timer = setTimeout(() => p.kill('SIGKILL'), 15000)
  await exited
  clearTimeout(timer)
}
cleanups.push(() => brokerProcess?.kill('SIGKILL'))

const getJson = async (path) => {
  const r = await fetch(`${api}${path}`)
  assert.ok(r.ok, `${path}: ${r.status}`)
  return r.json()
}
const stats = async () => (await getJson('/api/stats')).queue

// The header has 11 fields, and more when `headerTail` adds them.
async function send(controlId, segments = [`PID|1||${controlId}^^^HOSP||DOE^JANE`], headerTail = '') {
  const file = join(home, `${controlId}.hl7`)
  // mllp_send reads "\r\n" line ends with --loose.
  const lines = [`MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ORU^R01|${controlId}|P|2.5${headerTail}`, ...segments]
  writeFileSync(file, lines.map((line) => `${line}\r\n`).join(''))
  const { stdout } = await run('mllp_send', ['--loose', '--port', String(tcpPort), '--file', file, '127.0.0.1'], { timeout: 30000 })
  assert.match(stdout, new RegExp(`MSA\\|AA\\|${controlId}`))
}

// --- the UI's origin
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.png': 'image/png', '.ico': 'image/x-icon' }
const site = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
  if (path === '/config.json') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ zendra_api_url: api }))
    return
  }
  let file = normalize(join(dist, path))
  if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html')
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file))
})
await new Promise((r, j) => site.once('error', j).listen(4001, '127.0.0.1', r))
cleanups.push(() => site.close())

// --- the browser
const profile = join(home, 'chromium-profile')
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1200, height: 800 },
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
})
cleanups.push(() => context.close())
const page = context.pages()[0] ?? (await context.newPage())
page.setDefaultTimeout(20000)
const pageErrors = []
page.on('pageerror', (e) => pageErrors.push(e.message))
// The page must not reach anything but its own origin and the broker API.
const foreign = []
page.on('request', (r) => {
  const u = new URL(r.url())
  if (u.origin !== 'http://127.0.0.1:4001' && u.origin !== api) foreign.push(r.url())
})

const steps = []
async function step(name, body) {
  const started = Date.now()
  try {
    await body()
    steps.push([name, 'ok'])
    log(`ok   ${name} (${Date.now() - started} ms)`)
  } catch (e) {
    steps.push([name, 'FAIL'])
    log(`FAIL ${name}: ${e.stack ?? e}`)
    await page.screenshot({ path: join(out, `failure-${steps.length}.png`) }).catch(() => {})
    throw e
  }
}

const activeTable = () => page.getByRole('tabpanel')
const cardCount = async (key) => Number(await page.getByTestId(`stats-${key}-count`).textContent())

let status = 0
try {
  await startBroker()

  await step('queue 3 failed, 1 processing and 22 pending messages', async () => {
    for (let i = 0; i < 3; i++) await send(`F${i}`)
    await until('three failed messages', async () => (await stats()).failed === 3)
    await send('HANG')
    await until('one message in delivery', async () => (await stats()).processing === 1)
    await Promise.all(Array.from({ length: 22 }, (_, i) => send(`P${String(i).padStart(2, '0')}`)))
    await until('22 pending messages', async () => (await stats()).pending === 22)
  })

  await step('the dashboard shows counts equal to /api/stats', async () => {
    await page.goto('http://127.0.0.1:4001/')
    await page.getByTestId('dashboard-page').waitFor()
    await page.getByTestId('stats-pending-count').waitFor()
    const expected = await stats()
    for (const key of ['pending', 'processing', 'retrying', 'completed', 'failed', 'cancelled'])
      assert.equal(await cardCount(key), expected[key], key)
    await page.getByTestId('message-row').first().waitFor()
    await page.screenshot({ path: join(out, 'dashboard.png') })
  })

  await step('the active queue pages through 26 messages 20 at a time', async () => {
    await page.getByText('Page 1 of 2').waitFor()
    await page.getByText('Showing 20 messages').waitFor()
    assert.equal(await activeTable().getByTestId('message-row').count(), 20)
    await page.getByRole('button', { name: 'Previous' }).isDisabled().then((d) => assert.ok(d))
    await page.getByRole('button', { name: 'Next' }).click()
    await page.getByText('Page 2 of 2').waitFor()
    await page.getByText('Showing 6 messages').waitFor()
    assert.ok(await page.getByRole('button', { name: 'Next' }).isDisabled())
  })

  let failedId
  await step('the Failed tab lists only the failed messages, without a state filter', async () => {
    await page.getByRole('tab', { name: 'Failed Messages' }).click()
    await page.getByText('Showing 3 messages').waitFor()
    const rows = activeTable().getByTestId('message-row')
    assert.equal(await rows.count(), 3)
    for (let i = 0; i < 3; i++) assert.match(await rows.nth(i).textContent(), /Failed/)
    assert.equal(await activeTable().getByRole('combobox', { name: 'Filter by state' }).count(), 0)
    failedId = (await rows.first().locator('td').first().textContent()).trim()
  })

  await step('the details dialog shows the segments, and Retry makes a Failed message Pending', async () => {
    await activeTable().getByTestId('message-row').first().click()
    const dialog = page.getByRole('dialog', { name: 'Message Details' })
    await dialog.getByText('2 segments').waitFor()
    await dialog.getByText('MSH', { exact: true }).waitFor()
    await dialog.getByText('PID', { exact: true }).waitFor()
    assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).count(), 0)
    await page.screenshot({ path: join(out, 'details.png') })
    await dialog.getByRole('button', { name: 'Retry' }).click()
    await dialog.waitFor({ state: 'detached' })
    const message = await getJson(`/api/messages/${failedId}`)
    assert.equal(message.state, 'Pending')
    await page.getByText('Showing 2 messages').waitFor()
  })

  await step('Cancel makes a Pending message Cancelled', async () => {
    await page.getByRole('tab', { name: 'Active Queue' }).click()
    const pendingRow = activeTable().getByTestId('message-row').filter({ hasText: 'Pending' }).first()
    const id = (await pendingRow.locator('td').first().textContent()).trim()
    await pendingRow.click()
    const dialog = page.getByRole('dialog', { name: 'Message Details' })
    await dialog.getByRole('button', { name: 'Cancel' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.equal((await getJson(`/api/messages/${id}`)).state, 'Cancelled')
    await until('the Cancelled card', async () => (await cardCount('cancelled')) === 1, 10000)
  })

  await step('the settings page shows its form (no commands in a browser)', async () => {
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.getByTestId('settings-page').waitFor()
    await page.getByText('TCP Server Settings').waitFor({ timeout: 30000 })
    assert.equal(await page.locator('#tcp-host').inputValue(), '0.0.0.0')
    await page.screenshot({ path: join(out, 'settings.png') })
    await page.screenshot({ path: join(out, 'settings-full.png'), fullPage: true })
    await page.getByRole('button', { name: 'Dashboard' }).click()
    await page.getByTestId('dashboard-page').waitFor()
  })

  // The desktop window's path in the same browser: a stand-in bridge answers
  // the commands, and the shell's fixed API address (127.0.0.1:7888) is routed
  // to this run's broker.
  await step('with the shell bridge: overlay, summary bar, settings filled and saved', async () => {
    const shellPage = await context.newPage()
    shellPage.setDefaultTimeout(20000)
    shellPage.on('pageerror', (e) => pageErrors.push(e.message))
    await shellPage.route('http://127.0.0.1:7888/**', async (route) => {
      const url = new URL(route.request().url())
      const answer = await fetch(`${api}${url.pathname}${url.search}`, { method: route.request().method() })
      await route.fulfill({ status: answer.status, headers: Object.fromEntries(answer.headers), body: Buffer.from(await answer.arrayBuffer()) })
    })
    await shellPage.addInitScript(() => {
      const config = {
        tcp: { host: '0.0.0.0', port: 7700, enabled: true },
        watcher: { enabled: true, directory: '/home/user/.local/share/zendra/data/inbox' },
        msh_overrides: { sending_application: 'ZENDRA', sending_facility: null, receiving_application: null, receiving_facility: null, processing_id: 'P', regenerate_timestamp: false, regenerate_control_id: false },
        sinks: [{ type: 'webhook', url: 'https://hooks.example.org/hl7', secret: 'top-secret', timeout: 30 }],
        workers: { count: 2, max_attempts: 10 },
        api: { host: '127.0.0.1', port: 7888, enabled: true },
        lumo: { data_dir: null, cache_size: 268435456 },
      }
      const replies = {
        get_runtime_config: () => ({ zendra_api_url: '' }),
        get_zendra_configuration: () => config,
        get_service_mode: () => 'embedded',
        get_lan_ip: () => '192.168.1.20',
        save_zendra_configuration: (args) => {
          window.__saved = args.config
          return null
        },
      }
      window.__ZENDRA__ = {
        invoke: (command, args) =>
          new Promise((resolve, reject) => setTimeout(() => (replies[command] ? resolve(replies[command](args)) : reject(`Command ${command} not found`)), 5)),
      }
    })
    await shellPage.goto('http://127.0.0.1:4001/')
    await shellPage.getByTestId('startup-overlay').waitFor()
    await shellPage.screenshot({ path: join(out, 'shell-overlay.png') })
    await shellPage.getByTestId('startup-overlay').waitFor({ state: 'detached' })
    assert.equal(await shellPage.getByTestId('connection-screen').count(), 0)
    const bar = shellPage.getByTestId('config-summary')
    await bar.waitFor()
    for (const text of ['Embedded', 'TCP: 192.168.1.20:7700', 'Watching inbox', 'MSH: 2 active', '1 sink'])
      await bar.getByText(text, { exact: true }).waitFor()
    await shellPage.getByTestId('stats-pending-count').waitFor()
    await shellPage.getByText('1 sink', { exact: true }).hover()
    await shellPage.getByRole('tooltip').waitFor()
    await shellPage.screenshot({ path: join(out, 'shell-dashboard.png') })
    assert.ok(!(await shellPage.content()).includes('top-secret'))

    await shellPage.getByRole('button', { name: 'Settings' }).click()
    await shellPage.locator('#watcher-directory').waitFor()
    await until('the form filled', async () => (await shellPage.locator('#worker-count').inputValue()) === '2', 10000)
    assert.equal(await shellPage.getByTestId('sink-row').first().locator('td').nth(1).textContent(), '••••••••••')
    await shellPage.screenshot({ path: join(out, 'shell-settings.png') })
    // The page's other dialogs, as a person sees them; each is left unchanged.
    const openAndShoot = async (button, role, title, file) => {
      await shellPage.getByRole('button', { name: button }).click()
      const dialog = shellPage.getByRole(role, { name: title })
      await dialog.waitFor()
      await shellPage.screenshot({ path: join(out, file) })
      return dialog
    }
    const cancel = async (dialog) => {
      await dialog.getByRole('button', { name: 'Cancel' }).click()
      await dialog.waitFor({ state: 'detached' })
    }
    const editor = await openAndShoot('Edit sink https://hooks.example.org/hl7', 'dialog', 'Edit Webhook Sink', 'shell-sink-editor.png')
    assert.equal(await editor.locator('#sink-secret').getAttribute('type'), 'password')
    await cancel(editor)
    await cancel(await openAndShoot('Reset Database', 'alertdialog', 'Are you absolutely sure?', 'shell-reset-confirm.png'))
    const confirmSave = await openAndShoot('Save Configuration', 'alertdialog', 'Save Configuration?', 'shell-save-confirm.png')
    await confirmSave.getByRole('button', { name: 'Save Configuration' }).click()
    await shellPage.getByRole('alertdialog', { name: 'Configuration Saved Successfully' }).waitFor()
    const saved = await shellPage.evaluate(() => window.__saved)
    assert.deepEqual(Object.keys(saved), ['tcp', 'api', 'workers', 'watcher', 'msh_overrides', 'sinks', 'lumo'])
    assert.deepEqual(saved.sinks, [{ type: 'webhook', url: 'https://hooks.example.org/hl7', secret: 'top-secret', timeout: 30 }])
    await shellPage.screenshot({ path: join(out, 'shell-saved.png') })
    await shellPage.getByRole('button', { name: 'Restart Later' }).click()
    await shellPage.close()
  })

  // A narrow window (a phone's width): the pages keep to it; only the
  // message table scrolls sideways inside its own box.
  await step('at a narrow width the pages fit the window', async () => {
    await page.setViewportSize({ width: 390, height: 844 })
    const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
    await page.getByTestId('message-row').first().waitFor()
    assert.equal(await overflow(), 0, 'the dashboard is wider than the window')
    await page.screenshot({ path: join(out, 'narrow-dashboard.png'), fullPage: true })
    await activeTable().getByTestId('message-row').first().click()
    const dialog = page.getByRole('dialog', { name: 'Message Details' })
    await dialog.getByText('HL7 Message').waitFor()
    const box = await dialog.boundingBox()
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `the dialog leaves the window: ${JSON.stringify(box)}`)
    await page.screenshot({ path: join(out, 'narrow-details.png') })
    await dialog.getByRole('button', { name: 'Close' }).last().click()
    await dialog.waitFor({ state: 'detached' })
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.getByText('TCP Server Settings').waitFor({ timeout: 30000 })
    assert.equal(await overflow(), 0, 'the settings page is wider than the window')
    await page.screenshot({ path: join(out, 'narrow-settings.png'), fullPage: true })
    await page.getByRole('button', { name: 'Dashboard' }).click()
    await page.getByTestId('dashboard-page').waitFor()
    await page.setViewportSize({ width: 1200, height: 800 })
  })

  await step('stopping the broker brings the connection screen; starting it brings the dashboard back', async () => {
    releaseHeld()
    await stopBroker()
    await page.getByTestId('connection-screen').waitFor({ timeout: 15000 })
    await page.getByText('Connecting to Zendra').waitFor()
    await page.screenshot({ path: join(out, 'connection.png') })

    await startBroker()
    await page.getByTestId('dashboard-page').waitFor({ timeout: 30000 })
  })

  // The details dialog, opened from the Active Queue table for a message
  // the API lists, as a person would.
  const dialog = page.getByRole('dialog', { name: 'Message Details' })
  const viewport = dialog.locator('[data-radix-scroll-area-viewport]')
  const rows = dialog.getByTestId('hl7-segment')

  // The tables do not poll: showing the tab again builds its table afresh
  // on page 1, which is then paged on to the page the API lists the message
  // on.
  const openDetails = async (id) => {
    let target = 1
    for (; ; target++) {
      const { messages } = await getJson(`/api/messages?offset=${(target - 1) * 20}&limit=20`)
      assert.ok(messages.length > 0, `message ${id} is not listed`)
      if (messages.some((m) => m.id === id)) break
    }
    await page.getByRole('tab', { name: 'Failed Messages' }).click()
    await page.getByRole('tab', { name: 'Active Queue' }).click()
    for (let n = 2; n <= target; n++) {
      await page.getByRole('button', { name: 'Next' }).click()
      await page.getByText(new RegExp(`^Page ${n} of \\d+$`)).waitFor()
    }
    const row = activeTable().getByTestId('message-row').filter({ hasText: id })
    await row.waitFor()
    // The count's first drawing, seen from inside the page: the click and
    // the reply's end are taken from the page's own clock.
    await page.evaluate((path) => {
      window.__countShown = new Promise((resolve) => {
        let clicked = 0
        document.addEventListener('click', () => (clicked = performance.now()), { capture: true, once: true })
        const observer = new MutationObserver(() => {
          if (!document.querySelector('[data-testid="segment-count"]')) return
          observer.disconnect()
          requestAnimationFrame(() =>
            setTimeout(() => {
              const shown = performance.now()
              const reply = performance.getEntriesByType('resource').filter((e) => e.name.endsWith(path)).at(-1)
              resolve({ fromClick: Math.round(shown - clicked), fromReply: Math.round(shown - reply.responseEnd) })
            }),
          )
        })
        observer.observe(document.body, { childList: true, subtree: true })
      })
    }, `/api/messages/${id}`)
    await row.click()
    return page.evaluate(() => window.__countShown)
  }
  // Scrolled to the end, the last segment lies inside the scroll area.
  const scrollToEnd = async (segments) => {
    const last = dialog.locator(`[aria-posinset="${segments}"]`)
    await until('the last segment in view', async () => {
      await viewport.evaluate((el) => (el.scrollTop = el.scrollHeight))
      const [box, end] = [await viewport.boundingBox(), await last.boundingBox()]
      return box && end && end.y >= box.y && end.y + end.height <= box.y + box.height + 1
    })
    return last
  }
  const closeDetails = async () => {
    await dialog.getByRole('button', { name: 'Close' }).last().click()
    await dialog.waitFor({ state: 'detached' })
  }

  // A lab batch of 20,000 segments beside a message of 10. The times are
  // printed as figures, not asserted: from the click on the row, and from
  // the API's reply, until the segment count is drawn.
  await step('the details dialog shows a message of 20,000 segments and draws only the rows in view', async () => {
    const batch = (n) => [
      'PID|1||BATCH^^^HOSP||DOE^JANE',
      ...Array.from({ length: n - 3 }, (_, i) =>
        i % 10 === 0 ? `OBR|${i / 10 + 1}||R${i}|GLU^Glucose^LN` : `OBX|${i}|NM|GLU^Glucose^LN||${90 + (i % 30)}|mg/dL|70-110|N|||F|||20240101120000`,
      ),
      'NTE|1|L|END OF REPORT',
    ]
    await send('SMALL', batch(10))
    await send('LARGE', batch(20000))
    const listed = (await getJson('/api/messages?offset=0&limit=1000')).messages
    const [small, large] = ['SMALL', 'LARGE'].map((controlId) => listed.find((m) => m.content.includes(`|ORU^R01|${controlId}|`)))
    const smallTimes = await openDetails(small.id)
    await dialog.getByText('10 segments', { exact: true }).waitFor()
    assert.equal(await rows.nth(1).textContent(), 'PID5 fields')
    await page.screenshot({ path: join(out, 'details-small.png') })
    assert.equal(await (await scrollToEnd(10)).textContent(), 'NTE3 fields')
    await page.screenshot({ path: join(out, 'details-small-end.png') })
    await closeDetails()

    const largeTimes = await openDetails(large.id)
    await dialog.getByText('20000 segments', { exact: true }).waitFor()
    assert.match(await rows.nth(0).textContent(), /^MSH11 fields/)
    assert.equal(await rows.nth(1).textContent(), 'PID5 fields')
    assert.equal(await rows.nth(2).textContent(), 'OBR4 fields')
    assert.equal(await rows.nth(3).textContent(), 'OBX14 fields')
    const drawn = await rows.count()
    assert.ok(drawn < 60, `${drawn} segment rows drawn for 20000 segments`)
    await page.screenshot({ path: join(out, 'details-large.png') })
    log(
      `figure: details dialog, count drawn after the click / after the reply: ` +
        `20000 segments (${Math.round(large.content.length / 1024)} KiB) ${largeTimes.fromClick} / ${largeTimes.fromReply} ms, ` +
        `10 segments ${smallTimes.fromClick} / ${smallTimes.fromReply} ms`,
    )

    assert.equal(await (await scrollToEnd(20000)).textContent(), 'NTE3 fields')
    assert.ok((await rows.count()) < 60)
    await page.screenshot({ path: join(out, 'details-large-end.png') })

    // Copy takes the whole text, not the rows drawn.
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'http://127.0.0.1:4001' })
    await dialog.getByRole('button', { name: 'Copy' }).click()
    await dialog.getByRole('button', { name: 'Copied' }).waitFor()
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), large.content)
    await closeDetails()
  })

  // The numbers of the field lines that lie inside the scroll area, top to
  // bottom, and how many lines are drawn in all.
  const fieldsInView = () =>
    viewport.evaluate((el) => {
      const box = el.getBoundingClientRect()
      const lines = [...el.querySelectorAll('[data-testid="segment-detail"] > div > div')]
      const numbers = lines
        .filter((line) => {
          const r = line.getBoundingClientRect()
          return r.bottom > box.top && r.top < box.bottom
        })
        .map((line) => /^(\d+): /.exec(line.textContent)?.[1])
        .filter((n) => n !== undefined)
        .map(Number)
      return { numbers, drawn: lines.length }
    })
  const consecutive = (numbers) => numbers.every((n, i) => i === 0 || n === numbers[i - 1] + 1)

  let wide
  // A header of 200,000 fields, all but the first eleven empty: the dialog
  // draws the open header's fields as it draws the segments, only those in
  // view, so it shows within the ordinary time limit (drawing every field
  // took minutes). The fields in view are numbered from 1 without a gap, and
  // scrolling brings the last ones into view.
  await step('the details dialog shows a header of 200,000 fields and draws only the fields in view', async () => {
    await send('WIDE', ['PID|1||WIDE^^^HOSP||DOE^JANE'], '|'.repeat(200000 - 11))
    wide = (await getJson('/api/messages?offset=0&limit=1000')).messages.find((m) => m.content.includes('|ORU^R01|WIDE|'))
    const times = await openDetails(wide.id)
    await dialog.getByText('2 segments', { exact: true }).waitFor()
    assert.equal(await rows.nth(0).locator('button').textContent(), 'MSH200000 fields')
    await page.screenshot({ path: join(out, 'details-wide.png') })
    log(`figure: details dialog, count drawn after the click / after the reply: header of 200000 fields ${times.fromClick} / ${times.fromReply} ms`)

    // Below the raw line (200 KB, drawn in chunks as it comes into view) lie
    // the fields; scrolled down a screen at a time until the first is drawn,
    // the first in view are those of the header's start.
    await viewport.evaluate(async (el) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
      for (let i = 0; i < 500; i++) {
        const first = [...el.querySelectorAll('[data-testid="segment-detail"] > div > div')].find((line) => line.textContent.startsWith('1: '))
        if (first) return first.scrollIntoView({ block: 'start' })
        el.scrollTop += el.clientHeight * 0.8
        await frame()
      }
    })
    const top = await until('the first fields in view', async () => {
      const seen = await fieldsInView()
      return seen.numbers.length > 10 && seen
    })
    assert.equal(top.numbers[0], 1)
    assert.ok(consecutive(top.numbers), `fields in view: ${top.numbers}`)
    assert.ok(top.drawn < 1000, `${top.drawn} lines drawn for 200000 fields`)
    for (const [field, text] of [[1, '1: ^~\\&'], [2, '2: LAB'], [9, '9: WIDE'], [12, '12: (empty)']])
      assert.equal(await dialog.getByText(text, { exact: true }).count(), 1, `field ${field}`)
    await page.screenshot({ path: join(out, 'details-wide-fields.png') })

    // Halfway down and at the end: the fields in view go on without a gap,
    // and the last ones lie just above the PID segment.
    await viewport.evaluate((el) => (el.scrollTop = el.scrollHeight / 2))
    const middle = await until('fields halfway down in view', async () => {
      const seen = await fieldsInView()
      return seen.numbers.length > 10 && seen.numbers[0] > 50000 && consecutive(seen.numbers) && seen
    })
    assert.ok(middle.numbers.at(-1) < 150000, `fields halfway down: ${middle.numbers}`)
    const pid = await scrollToEnd(2)
    assert.equal(await pid.textContent(), 'PID5 fields')
    const end = await until('the last fields in view', async () => {
      const seen = await fieldsInView()
      return seen.numbers.at(-1) === 200000 && consecutive(seen.numbers) && seen
    })
    assert.ok(end.numbers.includes(199999))
    assert.ok(end.drawn < 1000, `${end.drawn} lines drawn at the end`)
    await dialog.getByText('199999: (empty)', { exact: true }).waitFor()
    await page.screenshot({ path: join(out, 'details-wide-end.png') })
    await closeDetails()
  })

  // Headers the broker stores and answers AA, too large to be worth sending
  // here: the details request of the message above is answered in its place.
  // A header of 4 MiB of separators is four million fields, past where a
  // browser paints one box to the pixel (the list then holds a window of its
  // rows at a time); one of 16 MiB in a single field is drawn in chunks of
  // whole lines, never as one text.
  await step('the details dialog shows headers of 4 MiB of separators and of one 16 MiB field', async () => {
    const answer = async (content) => {
      await page.unroute(`${api}/api/messages/${wide.id}`)
      await page.route(`${api}/api/messages/${wide.id}`, (route) =>
        route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': '*' }, json: { ...wide, content } }),
      )
    }
    // Scrolled to the end a screen at a time until the list ends and its
    // last row is drawn.
    const scrollToLast = (posinset) =>
      viewport.evaluate(async (el, last) => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r))))
        for (let i = 0; i < 200; i++) {
          el.scrollTop = el.scrollHeight
          await frame()
          if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1 && el.querySelector(`[aria-posinset="${last}"]`)) return i
        }
        return -1
      }, posinset)

    const fields = 4 * 1024 * 1024
    await answer(`MSH|^~\\&|${'|'.repeat(fields - 2)}\rPID|1`)
    const separators = await openDetails(wide.id)
    await dialog.getByText('2 segments', { exact: true }).waitFor()
    assert.equal(await rows.nth(0).locator('button').textContent(), `MSH${fields} fields`)
    assert.ok((await scrollToLast(2)) > 0, 'the end of the fields was not reached')
    const end = await fieldsInView()
    assert.equal(end.numbers.at(-1), fields)
    assert.ok(end.numbers.length > 10 && consecutive(end.numbers), `fields in view: ${end.numbers}`)
    assert.ok(end.drawn < 1000, `${end.drawn} lines drawn`)
    const list = await dialog.getByRole('list').evaluate((el) => el.offsetHeight)
    assert.ok(list < 8_000_000, `the list is ${list} px high`)
    await page.screenshot({ path: join(out, 'details-separators-end.png') })
    await closeDetails()

    const field = 16 * 1024 * 1024
    await answer(`MSH|^~\\&|A${'~'.repeat(field - 1)}`)
    const long = await openDetails(wide.id)
    // The stand-in's answer of 16 MiB reaches the page slowly through the
    // browser's control channel, more so on a busy machine.
    await dialog.getByText('1 segment', { exact: true }).waitFor({ timeout: 60000 })
    assert.equal(await rows.nth(0).locator('button').textContent(), 'MSH2 fields')
    const text = () => dialog.evaluate((el) => el.textContent.length)
    assert.ok((await text()) < 100_000, `${await text()} characters drawn`)
    await page.screenshot({ path: join(out, 'details-long-field.png') })
    assert.ok((await scrollToLast(1)) >= 0)
    const lines = await dialog.getByTestId('segment-detail').locator(':scope > div > div').allTextContents()
    assert.match(lines.at(-1), /^~+$/)
    assert.ok((await text()) < 100_000, `${await text()} characters drawn at the end`)
    await page.screenshot({ path: join(out, 'details-long-field-end.png') })
    await closeDetails()
    await page.unroute(`${api}/api/messages/${wide.id}`)
    log(
      `figure: details dialog, count drawn after the click / after the reply: header of ${fields} separators ` +
        `${separators.fromClick} / ${separators.fromReply} ms, one field of 16 MiB ${long.fromClick} / ${long.fromReply} ms`,
    )
  })

  // The monitor's ten tries on a page with its own clock, so giving up takes
  // no five minutes here; this page's /livez is refused. The clock runs on by
  // itself until the first failure (the page has its base address by then)
  // and is then moved on by hand. Locators that wait poll with the page's
  // timers, so that page is only looked at.
  await step('the tenth failed check gives up with "Service Unavailable"', async () => {
    const clocked = await context.newPage()
    clocked.on('pageerror', (e) => pageErrors.push(e.message))
    await clocked.route(`${api}/livez`, (route) => route.abort('connectionrefused'))
    await clocked.clock.install()
    await clocked.goto('http://127.0.0.1:4001/')
    await until('the first failed check', () => clocked.getByText('Attempt 1 of 10').isVisible(), 15000)
    const gaveUp = clocked.getByText('Service Unavailable')
    for (let i = 0; i < 200 && !(await gaveUp.isVisible()); i++) await clocked.clock.runFor(5000)
    assert.ok(await gaveUp.isVisible(), 'the monitor never gave up')
    assert.ok(await clocked.getByRole('button', { name: 'Try Again' }).isVisible())
    await clocked.screenshot({ path: join(out, 'service-unavailable.png') })
    await clocked.close()
  })

  await step('the page made no foreign requests and raised no errors', async () => {
    assert.deepEqual(foreign, [])
    assert.deepEqual(pageErrors, [])
  })
} catch {
  status = 1
} finally {
  for (const clean of cleanups.reverse()) {
    try {
      await clean()
    } catch {
      /* best effort */
    }
  }
  await stopBroker().catch(() => {})
  rmSync(home, { recursive: true, force: true })
}
log(`screenshots in ${out}`)
log(steps.map(([n, s]) => `${s.padEnd(4)} ${n}`).join('\n'))
process.exit(status)
