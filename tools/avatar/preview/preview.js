// Serves the preview page on 127.0.0.1 and screenshots it with headless Chromium.
// Usage: node preview/preview.js OUT.png [query] [width height]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const tool = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repo = resolve(tool, '..', '..');
const [out = join(tmpdir(), 'avatar-preview.png'), query = '', width = '380', height = '520'] = process.argv.slice(2);
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.vrm': 'application/octet-stream', '.png': 'image/png' };

// Only the tool's own files and the generated models are served.
function resolve_path(url) {
  const path = normalize(decodeURIComponent(new URL(url, 'http://127.0.0.1').pathname));
  if (path.startsWith('/web/public/')) return join(repo, path);
  if (path.startsWith('/node_modules/') || path.startsWith('/preview/')) return join(tool, path);
  if (path === '/') return join(tool, 'preview', 'index.html');
  return null;
}

const server = createServer((req, res) => {
  const file = resolve_path(req.url);
  if (!file || !file.startsWith(repo) || !existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const profile = mkdtempSync(join(tmpdir(), 'avatar-chromium-'));
  const args = [
    '--headless', '--no-sandbox', '--disable-gpu', '--use-gl=swiftshader', '--enable-unsafe-swiftshader',
    '--disable-background-networking', '--no-first-run', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--hide-scrollbars', '--virtual-time-budget=15000',
    `--window-size=${width},${height}`, `--screenshot=${resolve(out)}`,
    `http://127.0.0.1:${port}/?${query}`,
  ];
  const chrome = spawn('chromium', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  chrome.stderr.on('data', (d) => (log += d));
  const timer = setTimeout(() => chrome.kill('SIGKILL'), 90000);
  chrome.on('exit', (code) => {
    clearTimeout(timer);
    server.close();
    rmSync(profile, { recursive: true, force: true });
    if (code !== 0) console.error(log);
    console.log(code === 0 ? `wrote ${out}` : `chromium exited with ${code}`);
    process.exitCode = code ?? 1;
  });
});
