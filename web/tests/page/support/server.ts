// A small static server for the built page on 127.0.0.1, answering the way
// the shell's asset scheme does: an unknown path gets the page, and the page
// carries the content security policy with the script file's hash added to
// script-src.
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, resolve, sep } from 'node:path';

export const DIST = resolve(import.meta.dirname, '../../../dist');

export const PAGE_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; " +
  "frame-src 'none'; base-uri 'none'; form-action 'none'";

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/** Every file of the build, as paths relative to dist with "/" separators. */
export function distFiles(folder = DIST, prefix = ''): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? distFiles(path, `${prefix}${name}/`) : [`${prefix}${name}`];
  });
}

function pagePolicy(): string {
  const hashes = distFiles()
    .filter((file) => file.endsWith('.js'))
    .map((file) => `'sha256-${createHash('sha256').update(readFileSync(join(DIST, file))).digest('base64')}'`);
  return PAGE_POLICY.replace("script-src 'self'", ["script-src 'self'", ...hashes].join(' '));
}

export interface PageServer {
  origin: string;
  close(): Promise<void>;
}

export async function serveDist(): Promise<PageServer> {
  if (!existsSync(join(DIST, 'index.html'))) {
    throw new Error('web/dist is missing: run "npm run build" before the page tests');
  }
  const policy = pagePolicy();
  const server: Server = createServer((request, response) => {
    let path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname).replace(/^\/+/, '');
    let file = resolve(DIST, path || 'index.html');
    if (!file.startsWith(DIST + sep) || !existsSync(file) || statSync(file).isDirectory()) {
      path = 'index.html';
      file = join(DIST, path);
    }
    const type = CONTENT_TYPES[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'Content-Type': type };
    if (type === 'text/html') headers['Content-Security-Policy'] = policy;
    response.writeHead(200, headers);
    response.end(readFileSync(file));
  });
  await new Promise<void>((ready) => server.listen(0, '127.0.0.1', ready));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}
