// Writes the embedded asset table (a C++ source) from the interface's build output.
//
//   node embed_assets.mjs <dist folder> <output .cpp>
//
// Every file under the folder becomes one entry keyed by "/" + its path there, Brotli-compressed
// at the highest quality. A missing or empty folder gives an empty table, so the program builds
// before the interface does. The output is rewritten only when the inputs changed (their names,
// sizes and times are recorded in its first line), so an unchanged interface costs no recompile.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [dist, output] = process.argv.slice(2);
if (!dist || !output) {
  console.error('usage: embed_assets.mjs <dist folder> <output .cpp>');
  process.exit(2);
}

function walk(folder) {
  if (!existsSync(folder) || !statSync(folder).isDirectory()) return [];
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...walk(path));
    else if (entry.isFile()) found.push(path);
  }
  return found;
}

const files = walk(dist)
  .map((path) => ({ path, key: '/' + relative(dist, path).split(sep).join('/'), stat: statSync(path) }))
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));

const generatorVersion = 1;
const signature = createHash('sha256')
  .update(JSON.stringify([generatorVersion, files.map((f) => [f.key, f.stat.size, f.stat.mtimeMs])]))
  .digest('hex');
const firstLine = `// embedded asset table, inputs ${signature}\n`;
if (existsSync(output) && readFileSync(output, 'utf8').startsWith(firstLine)) process.exit(0);

// A C++ string literal for a key: printable ASCII as it stands, anything else escaped.
function cppString(text) {
  let out = '"';
  for (const byte of Buffer.from(text, 'utf8')) {
    if (byte >= 0x20 && byte < 0x7f && byte !== 0x22 && byte !== 0x5c && byte !== 0x3f) out += String.fromCharCode(byte);
    else out += '\\' + byte.toString(8).padStart(3, '0');
  }
  return out + '"';
}

function byteArray(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 24) {
    lines.push('    ' + Array.from(bytes.subarray(i, i + 24), (b) => '0x' + b.toString(16).padStart(2, '0')).join(','));
  }
  return lines.join(',\n');
}

let scriptHash = '';
const arrays = [];
const entries = [];
files.forEach((file, index) => {
  const bytes = readFileSync(file.path);
  const compressed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  if (file.key.endsWith('.js')) {
    scriptHash = `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
  }
  // An empty file compresses to a few bytes, so no array is ever empty.
  arrays.push(`alignas(16) constexpr std::uint8_t asset_${index}[] = {\n${byteArray(compressed)}\n};`);
  entries.push(`    {${cppString(file.key)}, std::span<const std::uint8_t>(asset_${index}), ${bytes.length}},`);
});

const table = files.length
  ? `constexpr AssetEntry entries[] = {\n${entries.join('\n')}\n};\nconstexpr AssetTable table{std::span<const AssetEntry>(entries), ${cppString(scriptHash)}};`
  : `constexpr AssetTable table{std::span<const AssetEntry>(), ""};`;

const source = `${firstLine}// Generated from the interface's build output at build time; do not edit.
#include "platform/app/assets.h"

#include <cstdint>
#include <span>

namespace zephlin::app {
namespace {

${arrays.join('\n\n')}

${table}

}  // namespace

const AssetTable& embedded_assets() { return table; }

}  // namespace zephlin::app
`;

mkdirSync(dirname(output), { recursive: true });
const temporary = output + '.tmp';
writeFileSync(temporary, source);
renameSync(temporary, output);
