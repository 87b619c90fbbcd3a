// Draws the application icon (the drawing of window_icon.cpp) as PNG files of 16 to 256 pixels.
// Usage: node make-icons.mjs  (writes icon-<size>.png beside this script)
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const clamp = (x, lo, hi) => Math.min(Math.max(x, lo), hi);

function insideRoundedSquare(u, v) {
  const lo = 0.03, hi = 0.97, r = 0.22;
  if (u < lo || u > hi || v < lo || v > hi) return false;
  return Math.hypot(u - clamp(u, lo + r, hi - r), v - clamp(v, lo + r, hi - r)) <= r;
}

function insideMark(u, v) {
  if (u >= 0.27 && u <= 0.4 && v >= 0.28 && v <= 0.6) return true;
  if (u >= 0.6 && u <= 0.73 && v >= 0.42 && v <= 0.6) return true;
  if (v >= 0.6) {
    const d = Math.hypot(u - 0.5, v - 0.6);
    if (d >= 0.1 && d <= 0.23) return true;
  }
  return Math.hypot(u - 0.665, v - 0.29) <= 0.075;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(size) {
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const u = (x + 0.5) / size, v = (y + 0.5) / size;
      if (!insideRoundedSquare(u, v)) continue;
      const mark = insideMark(u, v);
      row.set(mark ? [0xb8, 0xf3, 0x6a, 0xff] : [0x15, 0x17, 0x1a, 0xff], 1 + x * 4);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

for (const size of [16, 24, 32, 48, 64, 256]) writeFileSync(join(here, `icon-${size}.png`), png(size));
