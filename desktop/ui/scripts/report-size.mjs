// Prints the size of the built script module and style sheet, raw and Brotli-compressed (the program
// carries them compressed). Only a report: no size fails the build.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync } from 'node:zlib';

const assets = new URL('../dist/assets/', import.meta.url).pathname;
const kb = (n) => `${(n / 1000).toFixed(1)} kB`;
for (const name of readdirSync(assets).sort()) {
  if (!name.endsWith('.js') && !name.endsWith('.css')) continue;
  const path = join(assets, name);
  const bytes = readFileSync(path);
  console.log(`[ui] ${name}: ${kb(statSync(path).size)} (${kb(brotliCompressSync(bytes).length)} compressed)`);
}
