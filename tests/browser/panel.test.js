// The control panel page in headless Chromium against the real program.
// Usage: node panel.test.js /path/to/tarnwick
// Exits 77 (skipped) when Chromium or the npm packages are not installed.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');

const SKIP = 77;

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir || '.', name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {}
  }
  return null;
}

const binary = process.argv[2];
if (!binary || !fs.existsSync(binary)) {
  console.error(`usage: node panel.test.js TARNWICK_BINARY (got '${binary || ''}')`);
  process.exit(2);
}
const chromiumPath = findOnPath('chromium');
if (!chromiumPath) {
  console.log('SKIP: no chromium on PATH');
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch {
  console.log('SKIP: playwright-core is not installed (npm ci in tests/browser)');
  process.exit(SKIP);
}
if (!findOnPath('script')) {
  console.error('script (util-linux) is needed to give the simulator a terminal');
  process.exit(1);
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

function shellQuote(text) {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// The simulator in a fresh working directory under a pseudo-terminal.
class Simulator {
  constructor(dir, port) {
    this.dir = dir;
    this.port = port;
    this.output = '';
    this.exitCode = null;
    // -e: script exits with the program's own exit code.
    this.process = spawn('script', ['-qefc', `${shellQuote(path.resolve(binary))} ${port}`, '/dev/null'], {
      cwd: dir,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => {
      this.process.on('exit', (code, signal) => {
        this.exitCode = code === null ? `signal ${signal}` : code;
        resolve(this.exitCode);
      });
    });
    this.process.stdout.on('data', (chunk) => (this.output += chunk.toString()));
    this.process.stderr.on('data', (chunk) => (this.output += chunk.toString()));
  }

  url(p) {
    return `http://127.0.0.1:${this.port}${p}`;
  }

  async waitForOutput(text, timeoutMs = 15000) {
    const end = Date.now() + timeoutMs;
    while (!this.output.includes(text)) {
      if (this.exitCode !== null) throw new Error(`simulator exited (${this.exitCode}):\n${this.output}`);
      if (Date.now() > end) throw new Error(`no '${text}' in:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async waitExit(timeoutMs = 15000) {
    let timer;
    const timeout = new Promise((resolve) => (timer = setTimeout(() => resolve('timeout'), timeoutMs)));
    const code = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    return code;
  }

  kill() {
    if (this.exitCode === null) this.process.kill('SIGKILL');
  }
}

const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;

test('control panel in headless Chromium', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-panel-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-chromium-'));
  fs.writeFileSync(path.join(work, 'json.key'), '');
  fs.writeFileSync(path.join(work, 'proxy.key'), '');
  const sim = new Simulator(work, await freePort());
  let context;
  try {
    await sim.waitForOutput('Press [Ctrl-C] to stop...');
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      chromiumSandbox: !isRoot,
      args: [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        ...(isRoot ? ['--no-sandbox'] : []),
      ],
    });
    const page = context.pages()[0] || (await context.newPage());
    const sent = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname !== '/@panel') {
        sent.push({ method: request.method(), path: new URL(request.url()).pathname, accept: request.headers()['accept'] });
      }
    });
    const result = () => page.locator('#result').inputValue();
    const clickAndWait = async (label, expected) => {
      await page.getByRole('button', { name: label, exact: true }).click();
      await page.waitForFunction((want) => document.getElementById('result').value === want, expected);
    };

    await t.test('page loads with its buttons in table order', async () => {
      const response = await page.goto(sim.url('/@panel'));
      assert.equal(response.status(), 200);
      assert.equal(response.headers()['content-type'], 'text/html');
      assert.equal(await page.title(), 'Tarnwick');
      assert.equal(await page.locator('h3').textContent(), 'CommandModule Control Panel');
      assert.deepEqual(await page.locator('legend').allTextContents(), ['Command', 'Result']);
      assert.deepEqual(await page.locator('button').allTextContents(), [
        'commands', 'keys', 'log.clear', 'log.list', 'log.size',
        'modules', 'panel', 'reload', 'shutdown', 'version',
      ]);
      assert.equal(await page.locator('input[name=format]:checked').getAttribute('value'), 'text');
      assert.equal(await result(), '');
    });

    await t.test('each format shows its envelope', async () => {
      const version = 'Tarnwick v1.2.1.423';
      const cases = [
        ['xml', 'text/xml',
          `<?xml version="1.0" encoding="UTF-8"?><response><status>200</status><message>${version}</message></response>\n`],
        ['json', 'application/json', `{ "status": 200, "message": "${version}" }\n`],
        ['text', 'text/plain', `200 OK - ${version}\n`],
      ];
      for (const [format, accept, body] of cases) {
        await page.check(`#${format}`);
        sent.length = 0;
        await clickAndWait('version', body);
        assert.deepEqual(sent, [{ method: 'GET', path: '/@version', accept }]);
      }
    });

    await t.test('commands, keys and log.size show their answers', async () => {
      await page.check('#text');
      const plain = async (p) => (await fetch(sim.url(p), { headers: { Accept: 'text/plain' } })).text();
      const commands = await plain('/@commands');
      assert.match(commands, /^200 OK\n@commands : List all commands\.\n/);
      await clickAndWait('commands', commands);
      const keys = await plain('/@keys');
      assert.deepEqual(keys.split('\n').slice(1, -1).sort(), ['json', 'proxy']);
      await clickAndWait('keys', keys);
      await page.getByRole('button', { name: 'log.size', exact: true }).click();
      await page.waitForFunction(() => /^200 OK - \d+\n$/.test(document.getElementById('result').value));
      assert.ok(Number((await result()).match(/ - (\d+)/)[1]) > 0);
    });

    await t.test('panel button shows the page source as text', async () => {
      const source = await (await fetch(sim.url('/@panel'))).text();
      await clickAndWait('panel', source);
    });

    await t.test('declining the shutdown sends nothing', async () => {
      const dialogs = [];
      page.once('dialog', (dialog) => {
        dialogs.push(dialog.message());
        dialog.dismiss();
      });
      sent.length = 0;
      await page.getByRole('button', { name: 'shutdown', exact: true }).click();
      await clickAndWait('version', '200 OK - Tarnwick v1.2.1.423\n');
      assert.deepEqual(dialogs, ["You're going to shutdown Tarnwick!\nAre you sure?'"]);
      assert.deepEqual(sent.map((r) => r.path), ['/@version']);
      assert.equal(sim.exitCode, null);
    });

    await t.test('accepting the shutdown ends the program with code 0', async () => {
      await page.check('#json');
      page.once('dialog', (dialog) => dialog.accept());
      await clickAndWait('shutdown', '{ "status": 200, "message": "Shutting Down ..." }\n');
      assert.equal(await sim.waitExit(), 0);
    });
  } finally {
    if (context) await context.close().catch(() => {});
    sim.kill();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
