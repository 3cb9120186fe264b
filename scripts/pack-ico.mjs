// Packs PNG files into one ICO file, each stored as it is (PNG-compressed
// entries, as Windows Vista and later read them).
// Usage: node pack-ico.mjs out.ico a.png b.png ...
import { readFileSync, writeFileSync } from 'node:fs';

const [out, ...inputs] = process.argv.slice(2);
if (!out || inputs.length === 0) {
  console.error('usage: pack-ico.mjs out.ico image.png...');
  process.exit(2);
}

const images = inputs.map((path) => {
  const data = readFileSync(path);
  if (data.subarray(0, 8).toString('latin1') !== '\x89PNG\r\n\x1a\n' ||
      data.subarray(12, 16).toString('latin1') !== 'IHDR') {
    throw new Error(`${path}: not a PNG file`);
  }
  const width = data.readUInt32BE(16);
  const height = data.readUInt32BE(20);
  const bitDepth = data[24];
  const colorType = data[25];
  if (width > 256 || height > 256) throw new Error(`${path}: larger than 256 pixels`);
  if (bitDepth !== 8 || colorType !== 6) throw new Error(`${path}: not 32-bit RGBA`);
  return { data, width, height };
});

const header = Buffer.alloc(6 + 16 * images.length);
header.writeUInt16LE(0, 0);  // reserved
header.writeUInt16LE(1, 2);  // an icon, not a cursor
header.writeUInt16LE(images.length, 4);
let offset = header.length;
images.forEach((img, i) => {
  const at = 6 + 16 * i;
  header[at] = img.width === 256 ? 0 : img.width;
  header[at + 1] = img.height === 256 ? 0 : img.height;
  header[at + 2] = 0;  // no palette
  header[at + 3] = 0;
  header.writeUInt16LE(1, at + 4);   // planes
  header.writeUInt16LE(32, at + 6);  // bits per pixel
  header.writeUInt32LE(img.data.length, at + 8);
  header.writeUInt32LE(offset, at + 12);
  offset += img.data.length;
});
writeFileSync(out, Buffer.concat([header, ...images.map((img) => img.data)]));
