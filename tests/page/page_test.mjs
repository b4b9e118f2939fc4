// The create-agent page in a real Chromium, served by page_host, whose create_agent_cmd is the
// shell's own handler talking to the development supervisor's worker. Run by run-page-test
// (ctest page_chromium), which passes the paths below in the environment.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { AxeBuilder } from '@axe-core/playwright';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run through ctest or run-page-test)`);
  return value;
};
const PAGE_HOST = env('NESTORA_PAGE_HOST');
const SUPERVISOR = env('NESTORA_DEV_SUPERVISOR');
const FRONTEND = env('NESTORA_FRONTEND_DIR');
const ARTIFACTS = env('NESTORA_ARTIFACTS_DIR');
const CHROMIUM = process.env.NESTORA_CHROMIUM || '/usr/bin/chromium';

const TEST_LIMIT = { timeout: 60_000 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function eventually(what, check, limitMs = 20_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setTimeout(1000);
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
    socket.once('timeout', () => { socket.destroy(); resolve(false); });
  });
}

// A child whose output is kept for the failure message.
function startChild(program, args, childEnv) {
  const child = spawn(program, args, { env: { ...process.env, ...childEnv }, stdio: ['pipe', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

// Returns how the child ended ({code, signal}), killing it when it does not end in time.
async function stopChild(child, how) {
  if (!child) return null;
  if (child.exitCode === null && child.signalCode === null) how(child);
  const bounded = await Promise.race([child.exited, sleep(15_000).then(() => null)]);
  if (bounded) return bounded;
  child.kill('SIGKILL');
  await child.exited;
  return { code: null, signal: 'SIGKILL (did not end in time)' };
}

// ---- the parts under test ----

const secret = crypto.randomBytes(32).toString('hex');
const ports = {};
let supervisor;
let browser;
const hosts = {};

async function startSupervisor(withSecret) {
  const child = startChild(SUPERVISOR,
    ['--relay-port', String(ports.relay), '--worker-port', String(ports.worker), '--control-port', String(ports.control)],
    { ZAV_RELAY_TRUST_SECRET: withSecret });
  await eventually('the development worker', async () => {
    if (child.exitCode !== null) throw new Error(`the supervisor ended early:\n${child.output}`);
    return accepts(ports.worker);
  });
  return child;
}

async function startHost(workerUrl) {
  const child = startChild(PAGE_HOST, ['--frontend', FRONTEND, '--worker-url', workerUrl],
    { ZAV_RELAY_TRUST_SECRET: secret });
  const port = await eventually('page_host to print its port', () => {
    if (child.exitCode !== null) throw new Error(`page_host ended early:\n${child.output}`);
    const m = /^(\d+)\n/.exec(child.output);
    return m && Number(m[1]);
  });
  child.url = `http://127.0.0.1:${port}`;
  return child;
}

async function getJson(url, headers = {}) {
  const res = await fetch(url, { headers });
  return { status: res.status, body: res.status === 200 ? await res.json() : await res.text() };
}
const calls = async (host) => (await getJson(`${host.url}/calls`)).body;
const closedCount = async (host) => (await getJson(`${host.url}/closed`)).body.closed;
const workerAgent = (id) =>
  getJson(`http://127.0.0.1:${ports.worker}/internal/agent/${encodeURIComponent(id)}`, { 'X-ZAV-Relay-Secret': secret });

before(async () => {
  for (const name of ['relay', 'worker', 'control', 'nobody']) ports[name] = await freePort();
  supervisor = await startSupervisor(secret);
  hosts.live = await startHost(`http://127.0.0.1:${ports.worker}`);
  // Nothing listens there: the port was free a moment ago and nobody took it.
  hosts.unreachable = await startHost(`http://127.0.0.1:${ports.nobody}`);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'], headless: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  const ends = [];
  for (const host of Object.values(hosts)) ends.push([host, await stopChild(host, (c) => c.stdin.end())]);
  await stopChild(supervisor, (c) => c.kill('SIGTERM'));
  // A clean end on its closed input; under the sanitizers a leak or a fault shows up here.
  for (const [host, end] of ends) assert.deepEqual(end, { code: 0, signal: null }, host.output);
});

// A page of the window's size, with clipboard access for the copy buttons.
async function openPage(host, file = 'create-agent.html', { initScript, scale = 1, colorScheme = 'dark' } = {}) {
  const context = await browser.newContext({ viewport: { width: 440, height: 460 }, deviceScaleFactor: scale,
                                             colorScheme });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url });
  context.setDefaultTimeout(20_000);
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  await page.goto(`${host.url}/${file}`);
  return page;
}

// The same page as a window opened by script: the browser lets only those close themselves,
// as the shell's window may.
async function openClosablePage(host) {
  const opener = await openPage(host, 'index.html');
  const [page] = await Promise.all([
    opener.context().waitForEvent('page'),
    opener.evaluate((url) => { window.open(url); }, `${host.url}/create-agent.html`),
  ]);
  await page.waitForLoadState();
  return page;
}

const state = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    status: $('status').textContent,
    kind: $('status').className,
    disabled: $('submit').disabled,
    label: $('submit').textContent,
    panel: !$('result').hidden,
    id: $('r-id').textContent,
    password: $('r-password').textContent,
    fields: [$('name').value, $('password').value, $('prompt').value],
    focus: document.activeElement && document.activeElement.id,
  };
});

// Fills the form, submits with `how` (a click or a key chord) and waits for the answer.
async function submit(page, { name = '', password = '', prompt = '' }, how = 'click') {
  await page.fill('#name', name);
  await page.fill('#password', password);
  await page.fill('#prompt', prompt);
  if (how === 'click') await page.click('#submit');
  else await page.keyboard.press(how);
  await page.waitForFunction(() => !document.getElementById('submit').disabled &&
                                   document.getElementById('status').textContent !== 'Creating…');
  return state(page);
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

// Holds every call the page makes in the browser until the returned release() runs.
async function holdCalls(page) {
  let release;
  const held = new Promise((r) => { release = r; });
  const hold = { routed: 0, release: () => release() };
  await page.route('**/invoke/**', async (route) => {
    hold.routed += 1;
    await held;
    await route.continue();
  });
  return hold;
}

// Each state the user can meet the page in, reached the way the user would reach it. Each
// returns the page and what has to happen before its context closes.
const PAGE_STATES = {
  'empty form': async (colorScheme) => ({ page: await openPage(hosts.live, undefined, { colorScheme }) }),
  'validation error': async (colorScheme) => {
    const page = await openPage(hosts.live, undefined, { colorScheme });
    await page.keyboard.press('Enter');
    await page.getByRole('status').filter({ hasText: 'Name is required.' }).waitFor();
    return { page };
  },
  'working': async (colorScheme) => {
    const page = await openPage(hosts.live, undefined, { colorScheme });
    const hold = await holdCalls(page);
    await page.fill('#name', 'Held');
    await page.keyboard.press('Enter');
    await eventually('the call to leave the page', () => hold.routed === 1);
    await page.getByRole('status').filter({ hasText: 'Creating\u2026' }).waitFor();
    return { page, done: hold.release };
  },
  'result': async (colorScheme) => {
    const page = await openPage(hosts.live, undefined, { colorScheme });
    const s = await submit(page, { name: 'Shown', password: 'shown once' });
    assert.equal(s.panel, true, s.status);
    return { page };
  },
  'failure': async (colorScheme) => {
    const page = await openPage(hosts.unreachable, undefined, { colorScheme });
    const s = await submit(page, { name: 'Lost' });
    assert.equal(s.kind, 'status error', s.status);
    return { page };
  },
};

const WCAG21AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const describeViolations = (violations) => violations.map((v) =>
  `${v.id} (${v.impact}): ${v.help}\n` + v.nodes.map((n) => `  ${n.target.join(' ')}: ${n.failureSummary}`).join('\n')).join('\n');

// ---- the cases ----

test('the pages carry their texts, attributes and theme', TEST_LIMIT, async () => {
  const index = await openPage(hosts.live, 'index.html');
  assert.equal(await index.title(), 'ZAV Nestora');
  assert.equal(await index.evaluate(() => document.body.innerHTML.trim()), '');
  await index.context().close();

  const page = await openPage(hosts.live);
  const texts = await page.evaluate(() => {
    const text = (sel) => document.querySelector(sel).textContent.trim();
    const labelOf = (id) => text(`label[for="${id}"]`);
    const $ = (id) => document.getElementById(id);
    return {
      heading: text('h1'),
      lede: text('.lede'),
      labels: ['name', 'password', 'prompt'].map(labelOf),
      placeholders: ['name', 'password', 'prompt'].map((id) => $(id).placeholder),
      autocomplete: ['name', 'password', 'prompt'].map((id) => $(id).getAttribute('autocomplete')),
      passwordType: $('password').type,
      resultHead: text('#result .result-head'),
      rows: [...document.querySelectorAll('#result .row')].map((r) => r.textContent.replace(/\s+/g, ' ').trim()),
      help: text('#result .help'),
      buttons: [$('cancel').textContent, $('submit').textContent],
      status: $('status').textContent,
      resultHidden: $('result').hidden,
      focus: document.activeElement.id,
    };
  });
  assert.deepEqual(texts, {
    heading: 'Create Agent',
    lede: 'Lives on this machine. Connect from another machine using the ID + password shown after creation.',
    labels: ['Name', 'Password (optional \u2014 leave blank to auto-generate)', 'System prompt (SOUL.md)'],
    placeholders: ['claude', 'anything memorable, or leave empty', 'You are claude, a helpful agent. Reply concisely...'],
    autocomplete: ['off', 'off', 'off'],
    passwordType: 'text',
    resultHead: 'Agent created. Use these to connect from another machine.',
    rows: ['Agent ID copy', 'Password copy'],
    help: 'In your workspace\'s web client \u2192 Settings \u2192 Agents \u2192 "Connect new agent" \u2192 External, ' +
          'paste this machine\'s IP plus the ID and password above.',
    buttons: ['Close', 'Create'],
    status: '',
    resultHidden: true,
    focus: 'name',
  });

  const style = await page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const mono = (f) => /mono/i.test(f);
    return {
      background: cs('body').backgroundColor,
      color: cs('body').color,
      fontSize: cs('body').fontSize,
      label: cs('label').textTransform,
      promptMono: mono(cs('#prompt').fontFamily),
      promptHeight: parseFloat(cs('#prompt').minHeight),
      promptResize: cs('#prompt').resize,
      valueMono: mono(cs('#r-id').fontFamily),
      // The buttons sit at the window's bottom edge.
      buttonsBottom: Math.round(document.querySelector('.actions').getBoundingClientRect().bottom),
    };
  });
  assert.deepEqual(style, {
    background: 'rgb(22, 23, 31)', color: 'rgb(230, 231, 234)', fontSize: '13px', label: 'uppercase',
    promptMono: true, promptHeight: 110, promptResize: 'vertical', valueMono: true, buttonsBottom: 460,
  });
  await page.context().close();
});

test('a name of only spaces is refused in the page and never reaches the host', TEST_LIMIT, async () => {
  const page = await openPage(hosts.live);
  const before = (await calls(hosts.live)).length;
  await page.fill('#password', 'kept');
  await page.fill('#name', ' \t  ');
  await page.click('#submit');
  const s = await state(page);
  assert.equal(s.status, 'Name is required.');
  assert.equal(s.kind, 'status error');
  assert.equal(s.focus, 'name');
  assert.equal(s.disabled, false);
  assert.equal(s.panel, false);
  assert.equal(s.fields[1], 'kept');
  await sleep(200);
  assert.equal((await calls(hosts.live)).length, before);
  await page.context().close();
});

test('an empty password shows the one the worker generated, and the agent exists there', TEST_LIMIT, async () => {
  const page = await openPage(hosts.live);
  const prompt = '\n\n  You are Ada. Be brief.  ';
  const s = await submit(page, { name: '  Ada  ', password: '', prompt });

  assert.equal(s.status, '"Ada" created.');
  assert.equal(s.kind, 'status ok');
  assert.equal(s.panel, true);
  assert.equal(s.label, 'Create another');
  assert.deepEqual(s.fields, ['', '', '']);
  assert.equal(s.focus, 'name');
  assert.match(s.id, /^agent-/);
  assert.match(s.password, /^[A-Za-z0-9_-]{24}$/);

  // The page sends the trimmed name and the rest exactly as typed.
  const sent = (await calls(hosts.live)).at(-1);
  assert.equal(sent.name, 'create_agent_cmd');
  assert.deepEqual(JSON.parse(sent.args), { name: 'Ada', password: '', systemPrompt: prompt });

  const stored = await workerAgent(s.id);
  assert.equal(stored.status, 200, stored.body);
  assert.deepEqual(stored.body.agent, { id: s.id, name: 'Ada', system_prompt: prompt, shared_token: s.password });

  await page.context().close();
});

// The ID, the password and the help under them are what the user came for: all of the panel
// shows above the buttons, with the focused name field, at the window's size on plain and on
// high-density screens. (WebKit scrolls to the focused field after the page's own scrolling.)
test('the result panel shows whole above the buttons at device scale 1 and 2', TEST_LIMIT, async () => {
  for (const scale of [1, 2]) {
    const page = await openPage(hosts.live, 'create-agent.html', { scale });
    const s = await submit(page, { name: `Scale ${scale}`, prompt: 'A prompt\nof a few\nlines.' });
    assert.equal(s.panel, true);
    // The next frame has run: the page may settle its scroll there.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const box = await page.evaluate(() => {
      const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
      return { form: rect('.form').top, panel: rect('#result').top, help: rect('#result .help').bottom,
               nameTop: rect('#name').top, name: rect('#name').bottom, buttons: rect('.actions').top };
    });
    await page.screenshot({ path: path.join(ARTIFACTS, `page-result-scale${scale}.png`) });
    const shown = JSON.stringify(box);
    assert.ok(box.panel >= box.form, `the panel's top is in view: ${shown}`);
    assert.ok(box.help <= box.buttons, `the help text is clear of the buttons: ${shown}`);
    // The name field has the focus for the next agent: it shows too, so nothing scrolls to it.
    assert.ok(box.nameTop >= box.form && box.name <= box.buttons, `the focused name field is in view: ${shown}`);
    await page.context().close();
  }
});

test('Ctrl+Enter and Meta+Enter submit; a pending call ignores another submit', TEST_LIMIT, async () => {
  const page = await openPage(hosts.live);
  const before = (await calls(hosts.live)).length;
  // Hold the first call in the browser until the page has been checked in its pending state.
  let release;
  const held = new Promise((r) => { release = r; });
  let routed = 0;
  await page.route('**/invoke/**', async (route) => {
    routed += 1;
    await held;
    await route.continue();
  });

  await page.fill('#name', 'Bo');
  await page.fill('#password', ' pw 1 ');
  await page.focus('#prompt');
  await page.keyboard.press('Control+Enter');
  await eventually('the call to leave the page', () => routed === 1);
  let s = await state(page);
  assert.equal(s.status, 'Creating\u2026');
  assert.equal(s.kind, 'status');
  assert.equal(s.disabled, true);
  assert.equal(s.fields[2], '', 'Ctrl+Enter adds no line to the prompt');
  await page.keyboard.press('Control+Enter');
  await page.keyboard.press('Meta+Enter');
  await sleep(300);
  assert.equal(routed, 1, 'a second submit while pending starts no call');

  release();
  await page.waitForFunction(() => !document.getElementById('submit').disabled);
  s = await state(page);
  assert.equal(s.status, '"Bo" created.');
  assert.equal(s.password, 'pw 1', 'the command trims the chosen password');
  const sent = (await calls(hosts.live)).slice(before);
  assert.equal(sent.length, 1);
  assert.equal(JSON.parse(sent[0].args).password, ' pw 1 ');
  assert.equal((await workerAgent(s.id)).body.agent.shared_token, 'pw 1');

  const second = await submit(page, { name: 'Cy' }, 'Meta+Enter');
  assert.equal(second.status, '"Cy" created.');
  assert.notEqual(second.id, s.id);
  await page.context().close();
});

test('copy buttons copy their row, and do nothing while the row is empty', TEST_LIMIT, async () => {
  const page = await openPage(hosts.live);
  await page.evaluate(() => navigator.clipboard.writeText('untouched'));
  await page.evaluate(() => document.querySelectorAll('button.copy').forEach((b) => b.click()));
  await sleep(200);
  assert.equal(await clipboard(page), 'untouched');

  const s = await submit(page, { name: 'Di', password: 'secret words' });
  await page.click('button[data-copy="r-id"]');
  await eventually('the ID on the clipboard', async () => (await clipboard(page)) === s.id);
  await page.click('button[data-copy="r-password"]');
  await eventually('the password on the clipboard', async () => (await clipboard(page)) === 'secret words');
  await page.context().close();

  // Where the clipboard interface refuses, the page falls back to the copy command.
  const refusing = await openPage(hosts.live, 'create-agent.html', {
    initScript: () => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    },
  });
  const t = await submit(refusing, { name: 'Ed' });
  await refusing.click('button[data-copy="r-id"]');
  await eventually('the ID on the clipboard by the fallback', async () => (await clipboard(refusing)) === t.id);
  await refusing.context().close();
});

test('Escape and the Close button close the window', TEST_LIMIT, async () => {
  for (const how of ['Escape', 'Close']) {
    const page = await openClosablePage(hosts.live);
    const before = await closedCount(hosts.live);
    const closed = page.waitForEvent('close');
    await page.fill('#name', 'not sent');
    // The window may go before the key or the button is released: that is the point.
    const act = how === 'Escape' ? page.keyboard.press('Escape') : page.click('#cancel');
    await act.catch((e) => { if (!page.isClosed()) throw e; });
    await eventually(`${how} to reach the host`, async () => (await closedCount(hosts.live)) === before + 1);
    await closed;
    await page.context().close();
  }
});

test('worker unreachable: the status shows the rejection and the button works again', TEST_LIMIT, async () => {
  const page = await openPage(hosts.unreachable);
  const s = await submit(page, { name: 'Fay', password: 'p', prompt: 'q' });
  assert.ok(s.status.startsWith('worker unreachable: '), s.status);
  assert.equal(s.kind, 'status error');
  assert.equal(s.disabled, false);
  assert.equal(s.label, 'Create');
  assert.equal(s.panel, false);
  assert.deepEqual(s.fields, ['Fay', 'p', 'q'], 'a failure keeps what was typed');
  await page.context().close();
});

// axe-core on every state of the page, in both colour schemes the system may ask for.
test('every state of the page passes axe-core at WCAG 2.1 AA in the light and the dark scheme', { timeout: 120_000 },
  async () => {
    const failures = [];
    for (const colorScheme of ['light', 'dark']) {
      for (const [name, reach] of Object.entries(PAGE_STATES)) {
        const { page, done } = await reach(colorScheme);
        try {
          // The emulation is in effect: otherwise both runs would check the same page.
          assert.equal(await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches),
                       colorScheme === 'dark');
          await page.screenshot({ path: path.join(ARTIFACTS, `page-${name.replace(/ /g, '-')}-${colorScheme}.png`) });
          // Where the form scrolls (the result panel pushes the status line under the buttons),
          // axe cannot tell the contrast of what is scrolled away: the end of the form once
          // more, and only text that neither run could judge is left undecided.
          const scrolls = await page.evaluate(() => {
            const form = document.querySelector('.form');
            return form.scrollHeight > form.clientHeight;
          });
          let undecided = null;
          for (const at of scrolls ? ['top', 'bottom'] : ['top']) {
            if (at === 'bottom') await page.evaluate(() => { const f = document.querySelector('.form'); f.scrollTop = f.scrollHeight; });
            const results = await new AxeBuilder({ page }).withTags(WCAG21AA).analyze();
            const where = `${name}, ${colorScheme}, form scrolled to the ${at}`;
            // A run that checked nothing would pass too.
            assert.ok(results.passes.some((r) => r.id === 'color-contrast'), `${where}: axe checked the contrast`);
            if (results.violations.length) failures.push(`${where}:\n${describeViolations(results.violations)}`);
            const here = new Map(results.incomplete.filter((r) => r.id === 'color-contrast')
              .flatMap((r) => r.nodes).map((n) => [n.target.join(' '), n.failureSummary]));
            undecided = undecided ? new Map([...undecided].filter(([target]) => here.has(target))) : here;
          }
          for (const [target, why] of undecided) failures.push(`${name}, ${colorScheme}: axe could not judge the contrast of ${target}: ${why}`);
        } finally {
          if (done) done();
          await page.context().close();
        }
      }
    }
    assert.equal(failures.join('\n\n'), '');
  });

// ---- from the keyboard alone, and as a screen reader reads the page ----

// Where the focus is, and how every control the page shows draws itself right now (its focus
// indicator: the outline and the ring of box-shadow), in page order.
const focusPicture = (page) => page.evaluate(() => {
  const look = (el) => {
    const cs = getComputedStyle(el);
    return {
      outline: cs.outlineStyle === 'none' || parseFloat(cs.outlineWidth) === 0 ? 'none'
        : `${cs.outlineStyle} ${cs.outlineWidth} ${cs.outlineColor}`,
      shadow: cs.boxShadow,
    };
  };
  const shown = [...document.querySelectorAll('input, textarea, select, button, a[href], [tabindex]')]
    .filter((el) => !el.disabled && el.getClientRects().length > 0);
  return { active: document.activeElement && document.activeElement.id, controls: shown.map((el) => ({ id: el.id, ...look(el) })) };
});

// Presses Tab `count` times from where the focus is; checks that the focus goes through
// `order`, that those are all the controls the page shows, in page order, and that each one
// looks different while it has the focus, with an outline or a ring.
async function checkTabOrder(page, order, what) {
  const pictures = [await focusPicture(page)];
  for (let i = 1; i < order.length; i++) {
    await page.keyboard.press('Tab');
    pictures.push(await focusPicture(page));
  }
  assert.deepEqual(pictures.map((p) => p.active), order, `${what}: the order Tab goes in`);
  assert.deepEqual(pictures[0].controls.map((c) => c.id), order, `${what}: Tab reaches every control the page shows`);
  for (const id of order) {
    const focused = pictures.find((p) => p.active === id).controls.find((c) => c.id === id);
    const unfocused = pictures.find((p) => p.active !== id).controls.find((c) => c.id === id);
    const shown = `${what}, ${id}: focused ${JSON.stringify(focused)}, unfocused ${JSON.stringify(unfocused)}`;
    assert.ok(focused.outline !== 'none' || focused.shadow !== 'none', `a focus indicator: ${shown}`);
    assert.notDeepEqual(focused, unfocused, `the focus shows: ${shown}`);
  }
}

test('Tab goes through every control in page order, and the focused one shows it', TEST_LIMIT, async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await openPage(hosts.live, undefined, { colorScheme });
    assert.equal((await focusPicture(page)).active, 'name', 'the page starts in the name field');
    await checkTabOrder(page, ['name', 'password', 'prompt', 'cancel', 'submit'], `empty form, ${colorScheme}`);

    // After a success the panel with its copy buttons sits above the focused name field.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focusPicture(page)).active, 'name', 'Shift+Tab goes back the same way');
    await page.keyboard.type('Tabbed');
    await page.keyboard.press('Enter');
    await page.getByRole('status').filter({ hasText: '"Tabbed" created.' }).waitFor();
    assert.equal((await focusPicture(page)).active, 'name');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await checkTabOrder(page, ['copy-id', 'copy-password', 'name', 'password', 'prompt', 'cancel', 'submit'],
                        `result, ${colorScheme}`);
    await page.context().close();
  }
});

test('a screen reader finds every control by its name, the two copy buttons apart', TEST_LIMIT, async () => {
  const page = await openPage(hosts.live);
  await submit(page, { name: 'Named' });
  // getByRole is strict: two controls answering to one name fail as well as none.
  const byName = [
    ['textbox', 'Name', 'name'],
    ['textbox', 'Password (optional \u2014 leave blank to auto-generate)', 'password'],
    ['textbox', 'System prompt (SOUL.md)', 'prompt'],
    ['button', 'Close', 'cancel'],
    ['button', 'Create another', 'submit'],
    ['button', 'copy Agent ID', 'copy-id'],
    ['button', 'copy Password', 'copy-password'],
    ['region', 'Agent created. Use these to connect from another machine.', 'result'],
    ['heading', 'Create Agent', ''],
  ];
  for (const [role, name, id] of byName) {
    assert.equal(await page.getByRole(role, { name, exact: true }).getAttribute('id') ?? '', id, `${role} "${name}"`);
  }
  assert.equal(await page.getByRole('main').count(), 1, 'the page is one main landmark');
  await page.context().close();
});

test('Enter submits from the name and password fields and the Create button; in the prompt it is a new line',
  TEST_LIMIT, async () => {
    const page = await openPage(hosts.live);
    for (const [from, submits] of [['name', true], ['password', true], ['submit', true], ['prompt', false]]) {
      const before = (await calls(hosts.live)).length;
      const name = `Enter in ${from}`;
      await page.fill('#name', name);
      await page.focus(`#${from}`);
      await page.keyboard.press('Enter');
      if (submits) {
        await page.getByRole('status').filter({ hasText: `"${name}" created.` }).waitFor();
        assert.equal((await calls(hosts.live)).length, before + 1, `Enter in ${from}: one call`);
      } else {
        await sleep(300);
        const s = await state(page);
        assert.equal((await calls(hosts.live)).length, before, 'Enter in the prompt starts no call');
        assert.deepEqual([s.fields[2], s.focus], ['\n', 'prompt']);
      }
    }
    await page.context().close();
  });

test('the copy buttons copy from the keyboard, and keep the focus', TEST_LIMIT, async () => {
  const page = await openPage(hosts.live);
  const s = await submit(page, { name: 'Keys', password: 'typed words' });
  await page.focus('#name');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Space');
  await eventually('the password on the clipboard', async () => (await clipboard(page)) === 'typed words');
  assert.equal((await state(page)).focus, 'copy-password');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await eventually('the ID on the clipboard', async () => (await clipboard(page)) === s.id);
  assert.equal((await state(page)).focus, 'copy-id');
  await page.context().close();
});

// A live region speaks only when the text of one already on the page changes.
test('the status line is a live region that says each step; an invalid name is marked', TEST_LIMIT, async () => {
  const page = await openPage(hosts.live);
  const status = page.getByRole('status');
  assert.equal(await status.getAttribute('aria-live'), 'polite');
  assert.equal(await status.textContent(), '');
  await status.evaluate((el) => {
    window.said = [];
    new MutationObserver(() => window.said.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
  const name = page.getByRole('textbox', { name: 'Name', exact: true });

  await page.keyboard.press('Enter');
  await status.filter({ hasText: 'Name is required.' }).waitFor();
  assert.equal(await name.getAttribute('aria-invalid'), 'true');
  assert.equal(await name.getAttribute('aria-describedby'), 'status', 'the field reads the reason');
  await page.keyboard.type('Ida');
  assert.equal(await name.getAttribute('aria-invalid'), null, 'typing a name clears the mark');

  const hold = await holdCalls(page);
  await page.keyboard.press('Enter');
  await eventually('the call to leave the page', () => hold.routed === 1);
  await status.filter({ hasText: 'Creating\u2026' }).waitFor();
  // Enter while the call is pending starts none.
  await page.focus('#name');
  await page.keyboard.press('Enter');
  hold.release();
  await status.filter({ hasText: '"Ida" created.' }).waitFor();
  assert.equal(hold.routed, 1);
  const said = await page.evaluate(() => window.said.filter((t, i, all) => t !== all[i - 1]));
  assert.deepEqual(said, ['Name is required.', 'Creating\u2026', '"Ida" created.']);
  await page.context().close();

  // Create pressed from the keyboard: the button goes disabled while the call runs, which
  // drops the focus; after a failure it has it again, so Tab goes on from there.
  const failing = await openPage(hosts.unreachable);
  await failing.keyboard.type('Jo');
  for (let i = 0; i < 4; i++) await failing.keyboard.press('Tab');
  assert.equal((await state(failing)).focus, 'submit');
  await failing.keyboard.press('Enter');
  await failing.getByRole('status').filter({ hasText: 'worker unreachable: ' }).waitFor();
  await failing.waitForFunction(() => !document.getElementById('submit').disabled);
  assert.equal((await state(failing)).focus, 'submit');
  await failing.context().close();
});

// Last: it replaces the supervisor with one that holds another secret.
test('a new attempt clears the earlier agent, so a failure shows alone', TEST_LIMIT, async () => {
  const page = await openPage(hosts.live);
  const first = await submit(page, { name: 'Gus' });
  assert.equal(first.status, '"Gus" created.');

  await stopChild(supervisor, (c) => c.kill('SIGTERM'));
  supervisor = await startSupervisor(crypto.randomBytes(32).toString('hex'));

  const s = await submit(page, { name: 'Hal', password: 'x', prompt: 'y' });
  assert.equal(s.status, 'worker 401 Unauthorized: bad secret\n');
  assert.equal(s.kind, 'status error');
  assert.equal(s.disabled, false);
  assert.equal(s.label, 'Create another');
  assert.equal(s.panel, false, '"Agent created." beside the error would tell of an agent this attempt did not make');
  assert.equal(s.id, '');
  assert.equal(s.password, '');
  assert.deepEqual(s.fields, ['Hal', 'x', 'y']);
  await page.screenshot({ path: path.join(ARTIFACTS, 'page-failure-after-success.png') });
  await page.context().close();
});
